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

#include "client_files.h"
#include "config.h"
#include "platform/http.h"
#include "platform/process.h"
#include "friend_side.h"
#include "status_story.h"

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
  // The supervisor's memory for its growing pauses; cleared when hosting is switched off.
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
  // client is stopped and the record says so until a world is confirmed again.
  uint32_t unconfirmed_passes = 0;
  bool paused_for_world = false;
  // For an adopted client until its tunnel is seen up: the running passes that found it down.
  std::optional<uint32_t> adopted_down_passes;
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
// read for (nothing when another one is stored by now). True when a line told how its proxy
// stands.
bool file_client_verdict(AppState& state, const LogCursor& read, uint64_t offset, const LogVerdict& verdict);

// The settings and port of a start whose "start proxy success" is not reported yet, once, while
// that client is stored and hosting is on.
std::optional<std::pair<TunnelSettings, uint16_t>> take_due_report(AppState& state);

// While the switch is off: no client, no port, no problem (a switch-on meanwhile keeps its record).
void settle_switched_off(AppState& state);

// The supervisor's memory of its attempts. A start of other settings, for another port, or of a
// client from another address counts its failures afresh; the answer: whether a refused client
// file was set aside since the last success.
bool begin_attempt(AppState& state, const TunnelSettings& settings, uint16_t port, const std::string& url);
// Counts a failed provision from `url`; the failures in a row so far.
uint32_t count_failed_provision(AppState& state, const std::string& url);
void count_provision_success(AppState& state);
void count_client_discarded(AppState& state);
// The client this program fetched at `when`; none once it set the file aside itself.
void note_client_fetched(AppState& state, std::optional<std::chrono::steady_clock::time_point> when);
std::optional<std::chrono::steady_clock::time_point> client_fetched_at(AppState& state);
// Counts a start that security software blocked (or a fetched client it removed); the blocks in a
// row so far, since the last success or switch-off.
uint32_t count_security_block(AppState& state);
uint32_t security_blocks(AppState& state);
// Counts a start that failed: the client of `serial`, when still stored, is ended.
uint32_t count_failed_start(AppState& state, uint64_t serial);
// Counts a start that got no client running (frpc said nothing, so no problem of its own stays).
uint32_t count_start_not_made(AppState& state);

// The world's presence, pass by pass. `world_confirmed` forgets the passes without one.
// `world_missing` counts one more: a stored client is stopped at the `stop_after`th in a row, or
// at once when `port_taken` (another account listens on the port it forwards); the answer
// tells whether hosting is paused for the world (false once switched off).
void world_confirmed(AppState& state);
bool world_missing(AppState& state, uint32_t stop_after, const std::function<bool(uint16_t)>& port_taken);

// An adopted client is on trial until its tunnel is seen up: true when it has been seen down on
// `restart_after` running passes in a row and should be started anew.
bool adopted_client_fails_trial(AppState& state, bool tunnel_up, uint32_t restart_after);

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
