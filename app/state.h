// The one state shared by the page's commands and the supervisor.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>

#include "config.h"
#include "http.h"
#include "platform/process.h"

namespace qm {

// Each locked field has its own lock, and no code holds two at once.
struct AppState {
  AppState(AppConfig initial_config, std::filesystem::path initial_config_path)
      : config(std::move(initial_config)), config_path(std::move(initial_config_path)) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  std::mutex config_lock;
  AppConfig config;

  std::mutex config_path_lock;
  std::filesystem::path config_path;

  std::mutex client_lock;
  std::optional<platform::ChildProcess> client;

  std::mutex last_port_lock;
  std::optional<uint16_t> last_port;

  std::atomic<bool> enabled{false};
  std::atomic<uint32_t> pass_count{0};

  // Set at start-up when a settings file could not be read; cleared by the next successful save.
  std::mutex notice_lock;
  std::optional<SettingsNotice> notice;

  // How far the tunnel client's download has got, while one runs.
  std::mutex download_lock;
  std::optional<TransferProgress> download;
};

AppConfig copy_config(AppState& state);
void replace_config(AppState& state, AppConfig config);
std::filesystem::path copy_config_path(AppState& state);
std::optional<SettingsNotice> copy_notice(AppState& state);
void set_notice(AppState& state, std::optional<SettingsNotice> notice);
std::optional<TransferProgress> copy_download(AppState& state);
void set_download(AppState& state, std::optional<TransferProgress> progress);
std::optional<uint16_t> read_last_port(AppState& state);
void set_last_port(AppState& state, std::optional<uint16_t> port);
void store_client(AppState& state, platform::ChildProcess client);

// True when a client is stored and its process has not exited. Never waits; the stored
// handle stays in place whatever the answer.
bool client_is_running(AppState& state);

// Ends the stored client, if any: terminate, wait, release, all under the client lock.
void stop_client(AppState& state);

// Terminates a process, waits for it and releases it, dropping every error.
void end_process(platform::ChildProcess& process);

}  // namespace qm
