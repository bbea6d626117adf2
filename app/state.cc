#include "state.h"
#include "platform/thread.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace qm {

AppConfig copy_config(AppState& state) {
  std::lock_guard lock(state.config_lock);
  return state.config;
}

void replace_config(AppState& state, AppConfig config) {
  {
    std::lock_guard lock(state.config_lock);
    state.config = std::move(config);
  }
  if (state.enabled.load()) wake_supervisor(state);  // settings saved while hosting take effect now
}

std::filesystem::path copy_config_path(AppState& state) {
  std::lock_guard lock(state.config_path_lock);
  return state.config_path;
}

std::optional<SettingsNotice> copy_notice(AppState& state) {
  std::lock_guard lock(state.notice_lock);
  return state.notice;
}

void set_notice(AppState& state, std::optional<SettingsNotice> notice) {
  std::lock_guard lock(state.notice_lock);
  state.notice = std::move(notice);
}

std::optional<platform::TransferProgress> copy_download(AppState& state) {
  std::lock_guard lock(state.download_lock);
  return state.download;
}

void set_download(AppState& state, std::optional<platform::TransferProgress> progress) {
  std::lock_guard lock(state.download_lock);
  state.download = progress;
}

namespace {

// A thread blocked on a second hold of the client tells the supervisor the moment it ends, so
// the pause need not keep looking whether it still runs. False where the system gives no such
// hold: then the pause looks.
bool ring_at_end(AppState& state, const platform::ChildProcess& client, uint64_t serial) {
  Result<platform::ProcessWatch> watch = client.watch();
  if (!watch) return false;
  platform::start_detached_thread([wake = state.wake, watch = std::move(*watch), serial]() mutable {
    watch.wait_for_end();
    {
      std::lock_guard lock(wake->lock);
      wake->ended_client = std::max(wake->ended_client, serial);
    }
    wake->rung.notify_all();
  });
  return true;
}

// A new client stored, or none: what the log said of the one before is no news of it.
void forget_proxy_news(Hosting& h) {
  h.proxy_started = false;
  h.report_due = false;
  h.proxy_failed = false;
}

// Hands `client` to the record as its next stored client; its end rings where the system can tell.
uint64_t take_client(AppState& state, Hosting& h, platform::ChildProcess& client) {
  h.end_watched = ring_at_end(state, client, h.serial + 1);
  h.client = std::move(client);
  h.adopted_down_passes.reset();  // a client of our own start is on no trial
  forget_proxy_news(h);
  return ++h.serial;
}

}  // namespace

HostingView view_hosting(AppState& state) {
  std::lock_guard lock(state.hosting_lock);
  const Hosting& h = state.hosting;
  return HostingView{h.enabled.load(),
                     h.client.has_value(),
                     client_is_running(state.hosting),
                     h.end_watched,
                     h.serial,
                     h.port,
                     h.settings,
                     h.proxy_started,
                     h.proxy_failed,
                     h.problem};
}

void store_client(AppState& state, platform::ChildProcess client) {
  std::lock_guard lock(state.hosting_lock);
  take_client(state, state.hosting, client);
  state.hosting.settings.reset();
}

void switch_hosting_on(AppState& state) {
  {
    std::lock_guard lock(state.hosting_lock);
    state.hosting.enabled.store(true);
  }
  wake_supervisor(state);
}

void switch_hosting_off(AppState& state) {
  {
    std::lock_guard lock(state.hosting_lock);
    Hosting& h = state.hosting;
    h.enabled.store(false);
    stop_client(h);
    h.port.reset();
    h.problem.reset();
    h.failed_starts = 0;
    h.failed_provisions = 0;
    h.last_attempt.reset();
    h.last_failed_url.clear();
    h.client_discarded = false;
    h.security_blocks = 0;
    h.client_fetched_at.reset();  // switching on again is the player's fresh try
    h.unconfirmed_passes = 0;
    h.paused_for_world = false;
  }
  wake_supervisor(state);
}

std::optional<uint64_t> store_client_if_enabled(AppState& state, platform::ChildProcess& client, uint16_t port,
                                                const TunnelSettings& settings, uint64_t log_offset) {
  std::lock_guard lock(state.hosting_lock);
  Hosting& h = state.hosting;
  if (!h.enabled.load()) return std::nullopt;
  h.port = port;
  h.settings = settings;
  h.log_offset = log_offset;
  return take_client(state, h, client);
}

void adopt_client(AppState& state, platform::ChildProcess client, uint16_t port, const TunnelSettings& settings,
                  uint64_t log_offset, const LogVerdict& verdict) {
  std::lock_guard lock(state.hosting_lock);
  Hosting& h = state.hosting;
  h.port = port;
  h.settings = settings;
  h.log_offset = log_offset;
  // No thread waits for its end: the supervisor's pauses look whether it still runs.
  h.end_watched = false;
  h.client = std::move(client);
  ++h.serial;
  h.proxy_started = !verdict.last || verdict.saw_success;
  h.report_due = false;       // reported by the run that started it
  h.adopted_down_passes = 0;  // on trial until its tunnel is seen up
  h.problem = verdict.last ? *verdict.last : std::nullopt;
  h.proxy_failed = h.problem.has_value();
  h.enabled.store(true);
}

LogCursor client_log_cursor(AppState& state) {
  std::lock_guard lock(state.hosting_lock);
  return LogCursor{state.hosting.serial, state.hosting.log_offset, state.hosting.client.has_value()};
}

bool file_client_verdict(AppState& state, const LogCursor& read, uint64_t offset, const LogVerdict& verdict) {
  std::lock_guard lock(state.hosting_lock);
  Hosting& h = state.hosting;
  if (h.serial != read.serial || !h.client) return false;
  h.log_offset = offset;
  if (verdict.saw_success && !h.proxy_started) {
    h.proxy_started = true;
    h.report_due = true;
    h.failed_starts = 0;
    h.client_discarded = false;
    h.security_blocks = 0;
  }
  if (!verdict.last) return false;
  h.problem = *verdict.last;
  h.proxy_failed = h.problem.has_value();
  return true;
}

std::optional<std::pair<TunnelSettings, uint16_t>> take_due_report(AppState& state) {
  std::lock_guard lock(state.hosting_lock);
  Hosting& h = state.hosting;
  if (!h.report_due || !h.enabled.load() || !h.client || !h.port || !h.settings) return std::nullopt;
  h.report_due = false;
  return std::pair(*h.settings, *h.port);
}

void settle_switched_off(AppState& state) {
  std::lock_guard lock(state.hosting_lock);
  Hosting& h = state.hosting;
  if (h.enabled.load()) return;  // switched on meanwhile: that record is the next pass's
  stop_client(h);
  h.port.reset();
  h.problem.reset();
}

bool begin_attempt(AppState& state, const TunnelSettings& settings, uint16_t port, const std::string& url) {
  std::lock_guard lock(state.hosting_lock);
  Hosting& h = state.hosting;
  std::pair<TunnelSettings, uint16_t> attempt{settings, port};
  if (h.last_attempt != attempt) h.failed_starts = 0;
  h.last_attempt = attempt;
  if (h.last_failed_url != url) h.failed_provisions = 0;
  return h.client_discarded;
}

uint32_t count_failed_provision(AppState& state, const std::string& url) {
  std::lock_guard lock(state.hosting_lock);
  state.hosting.last_failed_url = url;
  return ++state.hosting.failed_provisions;
}

void count_provision_success(AppState& state) {
  std::lock_guard lock(state.hosting_lock);
  state.hosting.failed_provisions = 0;
  state.hosting.last_failed_url.clear();
}

void count_client_discarded(AppState& state) {
  std::lock_guard lock(state.hosting_lock);
  state.hosting.client_discarded = true;
}

void note_client_fetched(AppState& state, std::optional<std::chrono::steady_clock::time_point> when) {
  std::lock_guard lock(state.hosting_lock);
  state.hosting.client_fetched_at = when;
}

std::optional<std::chrono::steady_clock::time_point> client_fetched_at(AppState& state) {
  std::lock_guard lock(state.hosting_lock);
  return state.hosting.client_fetched_at;
}

uint32_t count_security_block(AppState& state) {
  std::lock_guard lock(state.hosting_lock);
  return ++state.hosting.security_blocks;
}

uint32_t security_blocks(AppState& state) {
  std::lock_guard lock(state.hosting_lock);
  return state.hosting.security_blocks;
}

uint32_t count_failed_start(AppState& state, uint64_t serial) {
  std::lock_guard lock(state.hosting_lock);
  if (state.hosting.serial == serial) stop_client(state.hosting);
  return ++state.hosting.failed_starts;
}

uint32_t count_start_not_made(AppState& state) {
  std::lock_guard lock(state.hosting_lock);
  state.hosting.problem.reset();
  return ++state.hosting.failed_starts;
}

void world_confirmed(AppState& state) {
  std::lock_guard lock(state.hosting_lock);
  state.hosting.unconfirmed_passes = 0;
  state.hosting.paused_for_world = false;
}

bool world_missing(AppState& state, uint32_t stop_after, const std::function<bool(uint16_t)>& port_taken) {
  std::optional<uint16_t> forwarded;
  {
    std::lock_guard lock(state.hosting_lock);
    if (state.hosting.client) forwarded = state.hosting.port;
  }
  // Asked outside the lock: the system's socket table may take a while.
  const bool taken = forwarded && port_taken && port_taken(*forwarded);
  std::lock_guard lock(state.hosting_lock);
  Hosting& h = state.hosting;
  if (!h.enabled.load()) return false;  // switched off meanwhile: the off pass clears the record
  if (h.client && (++h.unconfirmed_passes >= stop_after || taken)) {
    stop_client(h);
    h.port.reset();
    h.problem.reset();  // the stopped client's trouble would hide why it stopped
    h.paused_for_world = true;
  }
  return h.paused_for_world;
}

bool adopted_client_fails_trial(AppState& state, bool tunnel_up, uint32_t restart_after) {
  std::lock_guard lock(state.hosting_lock);
  std::optional<uint32_t>& down = state.hosting.adopted_down_passes;
  if (!down) return false;
  if (tunnel_up) {
    down.reset();
    return false;
  }
  return ++*down >= restart_after;
}

bool client_is_running(Hosting& h) {
  if (!h.client) return false;
  auto exited = h.client->try_wait();
  return exited.ok() && !exited->has_value();
}

bool client_is_running(AppState& state) {
  std::lock_guard lock(state.hosting_lock);
  return client_is_running(state.hosting);
}

void end_process(platform::ChildProcess& process) {
  (void)process.terminate();
  (void)process.wait();
}

void stop_client(Hosting& h) {
  if (!h.client) return;
  std::optional<platform::ChildProcess> taken = std::move(h.client);
  h.client.reset();
  h.settings.reset();
  forget_proxy_news(h);
  end_process(*taken);
  // `taken` is released here, still under the lock: nobody sees a half-stopped client.
}

void stop_client(AppState& state) {
  std::lock_guard lock(state.hosting_lock);
  stop_client(state.hosting);
}

uint64_t wake_count(AppState& state) {
  std::lock_guard lock(state.wake->lock);
  return state.wake->serial;
}

void wake_supervisor(AppState& state) {
  {
    std::lock_guard lock(state.wake->lock);
    ++state.wake->serial;
  }
  state.wake->rung.notify_all();
}

bool wait_for_wake(AppState& state, uint64_t seen, std::chrono::steady_clock::time_point until,
                   std::optional<uint64_t> client) {
  std::unique_lock lock(state.wake->lock);
  return state.wake->rung.wait_until(
      lock, until, [&] { return state.wake->serial != seen || (client && state.wake->ended_client >= *client); });
}

void tell_world_news(AppState::Wake& wake, bool closed) {
  {
    std::lock_guard lock(wake.lock);
    wake.world_closed = closed;
    ++wake.serial;
  }
  wake.rung.notify_all();
}

bool take_world_closed(AppState& state) {
  std::lock_guard lock(state.wake->lock);
  return std::exchange(state.wake->world_closed, false);
}

}  // namespace qm
