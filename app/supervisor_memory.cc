/*
 * Decides when the supervisor's counts start over: a turned switch wipes everything, a changed
 * attempt or a success only some.
 */
#include "app/supervisor_memory.h"

namespace qm {

void follow_switch(SupervisorMemory& m, uint64_t switch_serial) {
  if (m.switch_serial == switch_serial) return;
  m = SupervisorMemory{};
  // The wipe zeroed the serial too; left so, the next pass would wipe again.
  m.switch_serial = switch_serial;
}

bool begin_attempt(SupervisorMemory& m, const TunnelSettings& settings, uint16_t port, const std::string& url) {
  std::pair<TunnelSettings, uint16_t> attempt{settings, port};
  if (m.last_attempt != attempt) m.failed_starts = 0;
  m.last_attempt = std::move(attempt);
  if (m.last_failed_url != url) m.failed_provisions = 0;
  return m.client_discarded;
}

void count_start_success(SupervisorMemory& m) {
  m.failed_starts = 0;
  m.client_discarded = false;
  m.security_blocks = 0;
}

bool adopted_client_fails_trial(SupervisorMemory& m, uint64_t serial, bool tunnel_up, uint32_t restart_after) {
  if (m.trial_serial != serial) {
    m.trial_serial = serial;
    m.trial_down_passes = 0;
    m.trial_passed = false;
  }
  if (m.trial_passed) return false;
  if (tunnel_up) {
    m.trial_passed = true;
    return false;
  }
  // With `restart_after` 3, the first and second down passes answer false, the third true.
  return ++m.trial_down_passes >= restart_after;
}

}  // namespace qm
