// The one state shared by the page's commands and the supervisor.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "mc-core/client_files.h"
#include "mc-core/config.h"
#include "mc-core/platform/http.h"
#include "mc-core/platform/process.h"
#include "mc-core/friend_side.h"
#include "app/status_story.h"

namespace qm {

// Hosting as one record: the switch, the stored client, the LAN port it forwards, the settings
// it was started with and what its log has said. One lock guards all of it, so a switch-off can
// never race a start: no switched-off record holds a client, a port or a problem.
struct Hosting {
  // Written only under the lock, together with the rest; read without it where a glance will do.
  std::atomic<bool> enabled{false};
  std::optional<platform::ChildProcess> client;
  std::optional<uint16_t> port;            // the LAN port the stored client forwards
  std::optional<TunnelSettings> settings;  // what the stored client was started with
  uint64_t serial = 0;                     // counts the clients stored so far
  uint64_t log_offset = 0;                 // where the stored client's unread log text begins
  bool proxy_started = false;              // its log has said "start proxy success"
  bool report_due = false;                 // ... and the report of that start is not sent yet
  bool proxy_failed = false;               // the last verdict of its log named a failure
  bool end_watched = false;                // a thread waits for the stored client's end and rings
  std::optional<ClientProblem> problem;    // the trouble frpc's log named last (kept over a restart
                                           // until the new client's log tells)
  uint64_t switch_serial = 0;              // counts the turns of the switch; the supervisor's memory follows it
  bool adopted = false;                    // the stored client was left running by an earlier run
};

// Locks are never nested: each is taken, used briefly and released before the next.
struct AppState {
  AppState(AppConfig initial_config, std::filesystem::path initial_config_path)
      : config(std::move(initial_config)), config_path(std::move(initial_config_path)) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  std::mutex config_lock;
  AppConfig config;

  std::mutex config_path_lock;
  std::filesystem::path config_path;

  std::mutex hosting_lock;
  Hosting hosting;
  std::atomic<bool>& enabled = hosting.enabled;

  std::atomic<uint32_t> pass_count{0};

  // How long the status check waits for each step at the public address: set by the supervisor
  // from the round trips it measured, so that a slow link is given the time it needs.
  std::atomic<int64_t> probe_patience_ms{1500};

  // Set at start-up when a settings file could not be read; cleared by the next successful save.
  std::mutex notice_lock;
  std::optional<SettingsNotice> notice;

  // Rung by the switch, by settings saved while hosting and by the end of the stored client: the
  // supervisor's pause ends at once. Shared with the threads that wait for a client's end, which
  // may ring it after everything else here is gone.
  struct Wake {
    std::mutex lock;
    std::condition_variable rung;
    uint64_t serial = 0;
    uint64_t ended_client = 0;  // the highest serial of a stored client seen to end
    bool world_closed = false;  // the game's log said last that the world closed, not yet acted on
  };
  std::shared_ptr<Wake> wake = std::make_shared<Wake>();

  // How far the tunnel client's download has got, while one runs.
  std::mutex download_lock;
  std::optional<platform::TransferProgress> download;

  // What the supervisor said with its last status, and the wake-up count then (the switch and
  // saved settings move it on: what was said before is past).
  std::mutex said_lock;
  std::optional<std::pair<uint64_t, Said>> said;

  // Whether the forwarded world checks accounts, asked once for that world on its LAN port.
  struct AskedWorld {
    uint16_t port = 0;
    GameStatus status;
    AccountCheck accounts;
  };
  std::mutex accounts_lock;
  std::optional<AskedWorld> accounts;
};

AppConfig copy_config(AppState& state);
// Replaces the settings; while hosting, the supervisor is woken to apply them.
void replace_config(AppState& state, AppConfig config);
std::filesystem::path copy_config_path(AppState& state);
std::optional<SettingsNotice> copy_notice(AppState& state);
void set_notice(AppState& state, std::optional<SettingsNotice> notice);

// Runs `f` on the hosting record under its lock. Keep `f` short: it must not wait on anything
// but a client that is being ended.
template <class F>
auto with_hosting(AppState& state, F&& f) {
  std::lock_guard lock(state.hosting_lock);
  return f(state.hosting);
}
std::optional<platform::TransferProgress> copy_download(AppState& state);
void set_download(AppState& state, std::optional<platform::TransferProgress> progress);

// The changes of the hosting record, each under its lock in one step.

// One look at the record: what belongs together is read together.
struct HostingView {
  bool enabled = false;
  bool stored = false;       // a client is stored
  bool running = false;      // ... and its process has not exited
  bool end_watched = false;  // ... and a thread rings when it ends
  uint64_t serial = 0;
  std::optional<uint16_t> port;
  std::optional<TunnelSettings> settings;
  uint64_t switch_serial = 0;
  bool adopted = false;
  bool proxy_started = false, proxy_failed = false;
  std::optional<ClientProblem> problem;
};
HostingView view_hosting(AppState& state);

// Stores a client whose settings are not known (whatever was stored is dropped, not ended).
void store_client(AppState& state, platform::ChildProcess client);

// Switching on; switching off ends the client and clears the whole record in one step.
void switch_hosting_on(AppState& state);
void switch_hosting_off(AppState& state);

// Stores a started client with its port and settings only if hosting is still on. The serial of
// the stored client, or nothing (then `client` is left to the caller, who ends it).
std::optional<uint64_t> store_client_if_enabled(AppState& state, platform::ChildProcess& client, uint16_t port,
                                                const TunnelSettings& settings, uint64_t log_offset);

// Adopts a client an earlier run left running, started with `settings` for `port`: hosting is
// on, and what its log said from the start to `log_offset` (`verdict`) tells how its proxy
// stands; a log that said nothing counts as running. Its start was reported by that run.
void adopt_client(AppState& state, platform::ChildProcess client, uint16_t port, const TunnelSettings& settings,
                  uint64_t log_offset, const LogVerdict& verdict);

// Where the stored client's unread log text begins, and which client that is.
struct LogCursor {
  uint64_t serial = 0, offset = 0;
  bool stored = false;
};
LogCursor client_log_cursor(AppState& state);
// Files frpc's verdict on the log text from `read.offset` up to `offset` for the client it was
// read for (nothing when another one is stored by now): whether a line told how its proxy
// stands, and whether its "start proxy success" came with this text.
struct FiledVerdict {
  bool told = false;
  bool started = false;
};
FiledVerdict file_client_verdict(AppState& state, const LogCursor& read, uint64_t offset, const LogVerdict& verdict);

// The settings and port of a start whose "start proxy success" is not reported yet, once, while
// that client is stored and hosting is on.
std::optional<std::pair<TunnelSettings, uint16_t>> take_due_report(AppState& state);

// While the switch is off: no client, no port, no problem (a switch-on meanwhile keeps its record).
void settle_switched_off(AppState& state);

// Ends the client of `serial`, when it is still the stored one.
void stop_client_of(AppState& state, uint64_t serial);
// A start that got no client running: frpc said nothing, so no problem of its own stays.
void forget_problem(AppState& state);

// No world is there to forward to: the stored client is stopped and the record forgets its port
// and its problem (the stopped client's trouble would hide why it stopped). False, touching
// nothing, once switched off (the off pass clears the record) or, with `only_serial`, once
// another client than that one is stored.
bool pause_for_world(AppState& state, std::optional<uint64_t> only_serial = std::nullopt);

// True when a client is stored and its process has not exited. Never waits; the stored
// handle stays in place whatever the answer.
bool client_is_running(AppState& state);
bool client_is_running(Hosting& hosting);

// Ends the stored client, if any: terminate, wait, release, all under the hosting lock. The
// port, the switch and the problem stay.
void stop_client(AppState& state);
void stop_client(Hosting& hosting);

// Terminates a process, waits for it and releases it, dropping every error.
void end_process(platform::ChildProcess& process);

// The supervisor's wake-up: a count of the rings so far, a ring, and a wait that ends at
// `until` or as soon as the count differs from `seen` (true then). Given `client`, the serial of
// a stored client whose end is watched (Hosting::end_watched), the wait also ends (true) as soon
// as that client has ended.
uint64_t wake_count(AppState& state);
void wake_supervisor(AppState& state);
bool wait_for_wake(AppState& state, uint64_t seen, std::chrono::steady_clock::time_point until,
                   std::optional<uint64_t> client = std::nullopt);

// News from the game's log, from any thread: the world opened (`closed` false) or closed. It
// rings; the next pass takes a closing with take_world_closed (true once per closing that no
// opening followed).
void tell_world_news(AppState::Wake& wake, bool closed);
bool take_world_closed(AppState& state);

}  // namespace qm
