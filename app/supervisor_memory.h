// What the supervisor remembers from pass to pass: its failures in a row, the client it fetched,
// the world's absence and an adopted client's trial. Owned by the supervisor's thread alone (no
// lock), and forgotten whenever the switch turns: switching on again is the player's fresh try.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "mc-core/client_files.h"
#include "app/heal.h"

namespace qm {

struct SupervisorMemory {
  uint64_t switch_serial = 0;  // the turn of the switch this memory belongs to
  uint32_t failed_starts = 0;
  uint32_t failed_provisions = 0;
  std::optional<std::pair<TunnelSettings, uint16_t>> last_attempt;  // settings and port of the last start
  std::string last_failed_url;
  bool client_discarded = false;  // a refused client file was set aside, once, since the last success
  // Security software's doing: when this program last fetched the client (a file gone soon after
  // was removed by it), and how often it blocked the client since the last success.
  std::optional<std::chrono::steady_clock::time_point> client_fetched_at;
  uint32_t security_blocks = 0;
  // Passes in a row that confirmed no world while a client was stored; at the second that
  // client is stopped and the page says so until a world is confirmed again.
  uint32_t unconfirmed_passes = 0;
  bool paused_for_world = false;
  // An adopted client is on trial until its tunnel is seen up: the running passes that found
  // the tunnel of the client of `trial_serial` down, and whether it was seen up since.
  uint64_t trial_serial = 0;
  uint32_t trial_down_passes = 0;
  bool trial_passed = false;
  // Healing. The client of `heal_serial`: whether its tunnel was seen up, its connections cut
  // since, and how many more looks it is given to log in again after the last cut. Whether the operator's frps could
  // not be reached at the last look, and when a client was started anew to heal (frps may hold the old one's session
  // for a while).
  uint64_t heal_serial = 0;
  bool tunnel_seen_up = false;
  uint32_t cuts = 0;
  uint32_t settle_looks = 0;
  std::optional<std::chrono::steady_clock::time_point> settled_by;  // a cut client's time to log in again
  uint32_t carried_looks = 0;  // failed checks in a row while the client's connection kept receiving
  bool operator_lost = false;
  std::optional<std::chrono::steady_clock::time_point> healed_by_restart_at;
  RoundTrips round_trips;  // the status check's, while the tunnel was up
  // The last running pause ended far beyond its end by the wall clock: the machine slept (or
  // the program was frozen) through it. Only the pause counts, never the pass's own work: on a
  // loaded machine that work waits for the CPU, and a look that comes late so is no sleep.
  bool slept_in_pause = false;
};

// Forgets everything once the switch has turned since the memory was last brought up to date.
void follow_switch(SupervisorMemory& m, uint64_t switch_serial);

// A start of other settings, for another port, or of a client from another address counts its
// failures afresh; the answer: whether a refused client file was set aside since the last success.
bool begin_attempt(SupervisorMemory& m, const TunnelSettings& settings, uint16_t port, const std::string& url);

// The stored client's log said "start proxy success": its failures in a row are over.
void count_start_success(SupervisorMemory& m);

// The adopted client of `serial`, seen with its tunnel up or not: true when it has been seen
// down on `restart_after` running passes in a row, never up, and should be started anew.
bool adopted_client_fails_trial(SupervisorMemory& m, uint64_t serial, bool tunnel_up, uint32_t restart_after);

}  // namespace qm
