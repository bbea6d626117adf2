#include "state.h"

namespace qm {

AppConfig copy_config(AppState& state) {
  std::lock_guard lock(state.config_lock);
  return state.config;
}

void replace_config(AppState& state, AppConfig config) {
  std::lock_guard lock(state.config_lock);
  state.config = std::move(config);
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
  std::lock_guard lock(state.last_port_lock);
  return state.last_port;
}

void set_last_port(AppState& state, std::optional<uint16_t> port) {
  std::lock_guard lock(state.last_port_lock);
  state.last_port = port;
}

void store_client(AppState& state, platform::ChildProcess client) {
  std::lock_guard lock(state.client_lock);
  state.client = std::move(client);
}

bool client_is_running(AppState& state) {
  std::lock_guard lock(state.client_lock);
  if (!state.client) return false;
  auto exited = state.client->try_wait();
  return exited.ok() && !exited->has_value();
}

void end_process(platform::ChildProcess& process) {
  (void)process.terminate();
  (void)process.wait();
}

void stop_client(AppState& state) {
  std::lock_guard lock(state.client_lock);
  if (!state.client) return;
  std::optional<platform::ChildProcess> taken = std::move(state.client);
  state.client.reset();
  end_process(*taken);
  // `taken` is released here, still under the lock: nobody sees a half-stopped client.
}

}  // namespace qm
