#include "app/state.h"
#include "app/timing_marks.h"
#include "mc-core/platform/thread.h"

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
  // The config lock is already released here, so the woken supervisor can read the new settings
  // without waiting for this thread.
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
  h.adopted = false;  // a client of our own start is on no trial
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
                     h.switch_serial,
                     h.adopted,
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
    if (!state.hosting.enabled.load()) ++state.hosting.switch_serial;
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
    ++h.switch_serial;  // the supervisor forgets its attempts: switching on again is a fresh try
  }
  wake_supervisor(state);
}

std::optional<uint64_t> store_client_if_enabled(AppState& state, platform::ChildProcess& client, uint16_t port,
                                                const TunnelSettings& settings, uint64_t log_offset) {
  std::lock_guard lock(state.hosting_lock);
  Hosting& h = state.hosting;
  // The switch is read under the lock that switch_hosting_off takes. A switch-off either came
  // first, and `client` stays unmoved with the caller, or comes later and finds the client stored.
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
  h.report_due = false;  // reported by the run that started it
  h.adopted = true;      // on trial until its tunnel is seen up
  h.problem = verdict.last ? *verdict.last : std::nullopt;
  h.proxy_failed = h.problem.has_value();
  if (!h.enabled.load()) ++h.switch_serial;
  h.enabled.store(true);
}

LogCursor client_log_cursor(AppState& state) {
  std::lock_guard lock(state.hosting_lock);
  return LogCursor{state.hosting.serial, state.hosting.log_offset, state.hosting.client.has_value()};
}

FiledVerdict file_client_verdict(AppState& state, const LogCursor& read, uint64_t offset, const LogVerdict& verdict) {
  std::lock_guard lock(state.hosting_lock);
  Hosting& h = state.hosting;
  FiledVerdict filed;
  if (h.serial != read.serial || !h.client) return filed;
  h.log_offset = offset;
  if (verdict.saw_success && !h.proxy_started) {
    h.proxy_started = true;
    h.report_due = true;
    filed.started = true;
  }
  if (!verdict.last) return filed;
  h.problem = *verdict.last;
  h.proxy_failed = h.problem.has_value();
  filed.told = true;
  return filed;
}

std::optional<std::pair<TunnelSettings, uint16_t>> take_due_report(AppState& state) {
  std::lock_guard lock(state.hosting_lock);
  Hosting& h = state.hosting;
  if (!h.report_due || !h.enabled.load() || !h.client || !h.port || !h.settings) return std::nullopt;
  // Cleared in the same step that hands the values out, so a second call gets nothing. When a
  // condition above fails, the flag stays set for a later call.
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

void stop_client_of(AppState& state, uint64_t serial) {
  std::lock_guard lock(state.hosting_lock);
  if (state.hosting.serial == serial) stop_client(state.hosting);
}

void forget_problem(AppState& state) {
  std::lock_guard lock(state.hosting_lock);
  state.hosting.problem.reset();
}

bool pause_for_world(AppState& state, std::optional<uint64_t> only_serial) {
  std::lock_guard lock(state.hosting_lock);
  Hosting& h = state.hosting;
  if (!h.enabled.load()) return false;
  if (only_serial && h.serial != *only_serial) return false;
  stop_client(h);
  h.port.reset();
  h.problem.reset();
  return true;
}

bool client_is_running(Hosting& h) {
  if (!h.client) return false;
  auto exited = h.client->try_wait();
  // An empty exit status means the process still runs; an error from try_wait counts as not
  // running.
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
  timing_mark("client ending");
  end_process(*taken);
  timing_mark("client ended");
  // `taken` is released here, still under the lock: nobody sees a half-stopped client.
}

void stop_client(AppState& state) {
  std::lock_guard lock(state.hosting_lock);
  stop_client(state.hosting);
}

// Take this count before looking at the state and pass it to wait_for_wake: a ring in between then
// makes the counts differ and the wait ends at once.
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
  // The condition is tested before sleeping and after each wake-up, so earlier rings and spurious
  // wake-ups are both handled. Stored clients count from 1, so an ended_client of 0 matches none;
  // waiting on client 5, a late end of client 4 does not end the pause.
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
