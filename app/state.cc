#include "state.h"

#include <algorithm>
#include <thread>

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

std::optional<TransferProgress> copy_download(AppState& state) {
  std::lock_guard lock(state.download_lock);
  return state.download;
}

void set_download(AppState& state, std::optional<TransferProgress> progress) {
  std::lock_guard lock(state.download_lock);
  state.download = progress;
}

std::optional<uint16_t> read_last_port(AppState& state) {
  return with_hosting(state, [](Hosting& h) { return h.port; });
}

void set_last_port(AppState& state, std::optional<uint16_t> port) {
  with_hosting(state, [&](Hosting& h) { h.port = port; });
}

namespace {

// A thread blocked on a second hold of the client tells the supervisor the moment it ends, so
// the pause need not keep looking whether it still runs. False where the system gives no such
// hold: then the pause looks.
bool ring_at_end(AppState& state, const platform::ChildProcess& client, uint64_t serial) {
  Result<platform::ProcessWatch> watch = client.watch();
  if (!watch) return false;
  std::thread([wake = state.wake, watch = std::move(*watch), serial]() mutable {
    watch.wait_for_end();
    {
      std::lock_guard lock(wake->lock);
      wake->ended_client = std::max(wake->ended_client, serial);
    }
    wake->rung.notify_all();
  }).detach();
  return true;
}

}  // namespace

void store_client(AppState& state, platform::ChildProcess client) {
  with_hosting(state, [&](Hosting& h) {
    h.end_watched = ring_at_end(state, client, h.serial + 1);
    h.client = std::move(client);
    h.settings.reset();
    h.proxy_started = false;
    h.report_due = false;
    h.proxy_failed = false;
    ++h.serial;
  });
}

void switch_hosting_on(AppState& state) {
  with_hosting(state, [](Hosting& h) { h.enabled.store(true); });
  wake_supervisor(state);
}

void switch_hosting_off(AppState& state) {
  with_hosting(state, [](Hosting& h) {
    h.enabled.store(false);
    stop_client(h);
    h.port.reset();
    h.problem.reset();
    h.failed_starts = 0;
    h.failed_provisions = 0;
    h.last_attempt.reset();
    h.last_failed_url.clear();
    h.client_discarded = false;
    h.unconfirmed_passes = 0;
    h.paused_for_world = false;
  });
  wake_supervisor(state);
}

std::optional<uint64_t> store_client_if_enabled(AppState& state, platform::ChildProcess& client, uint16_t port,
                                                const TunnelSettings& settings, uint64_t log_offset) {
  return with_hosting(state, [&](Hosting& h) -> std::optional<uint64_t> {
    if (!h.enabled.load()) return std::nullopt;
    h.end_watched = ring_at_end(state, client, h.serial + 1);
    h.client = std::move(client);
    h.port = port;
    h.settings = settings;
    h.log_offset = log_offset;
    h.proxy_started = false;
    h.report_due = false;
    h.proxy_failed = false;
    h.adopted_down_passes.reset();
    return ++h.serial;
  });
}

bool client_is_running(Hosting& h) {
  if (!h.client) return false;
  auto exited = h.client->try_wait();
  return exited.ok() && !exited->has_value();
}

bool client_is_running(AppState& state) {
  return with_hosting(state, [](Hosting& h) { return client_is_running(h); });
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
  h.proxy_started = false;
  h.report_due = false;
    h.proxy_failed = false;
  end_process(*taken);
  // `taken` is released here, still under the lock: nobody sees a half-stopped client.
}

void stop_client(AppState& state) {
  with_hosting(state, [](Hosting& h) { stop_client(h); });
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
  return state.wake->rung.wait_until(lock, until, [&] {
    return state.wake->serial != seen || (client && state.wake->ended_client >= *client);
  });
}

}  // namespace qm
