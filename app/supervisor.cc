#include "app/supervisor.h"

#include <memory>
#include <thread>
#include <utility>

#include "mc-core/client_files.h"
#include "mc-core/detect.h"
#include "app/heal.h"
#include "mc-core/platform/connections.h"
#include "mc-core/platform/file.h"
#include "mc-core/platform/proctable.h"
#include "app/download_progress.h"
#include "mc-core/log_watch.h"
#include "mc-core/report.h"
#include "app/status.h"
#include "app/timing_marks.h"
#include "mc-core/tunnel.h"
#include "app/world_watch.h"

namespace qm {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr milliseconds kOffPause{2000};
constexpr milliseconds kWaitingPause{2000};
constexpr milliseconds kRunningPause{2000};  // with the status check's patience, 在线 goes within 5 s of a fault
constexpr milliseconds kProvisionFailedPause{3000};  // the first; it grows with every failure in a row
constexpr milliseconds kStartPause{2000};            // after a start; after a failed one, the first
constexpr milliseconds kLongestPause{120'000};
constexpr auto kGameFoldersFresh = std::chrono::seconds(10);  // how long the Java processes' game folders hold
constexpr milliseconds kSettleWait{1500};                     // at most, until frpc's log tells how the start went
constexpr milliseconds kSettlePoll{1};
constexpr milliseconds kWatchInterval{250};    // how often a pause looks at the client ...
constexpr milliseconds kLogLookInterval{500};  // ... or only at its log, when its end rings
constexpr uint32_t kReportEvery = 8;
// A client this program fetched that is gone or refused within this time was taken by security
// software, not by the player.
constexpr milliseconds kFreshClientTime{10 * 60 * 1000};
constexpr uint32_t kUnconfirmedPassesBeforeStop = 2;     // a world that answered one probe late is not closed
constexpr uint32_t kAdoptedDownPassesBeforeRestart = 2;  // an adopted client's tunnel, down past a pause
// Healing: how often a broken tunnel's passes look at the operator's frps, how long a client
// whose connection was cut is given to log in again, how many cuts before a fresh client, and
// how soon a start that frps refused because it still holds the old session is tried again.
constexpr milliseconds kHealLook{1000};
constexpr milliseconds kReachTimeout{1500};
constexpr uint32_t kCutSettleLooks = 2;
constexpr uint32_t kMostCuts = 2;
constexpr milliseconds kOldSessionRetry{2000};
// A status check that ran out of patience while the client's connection to frps kept receiving
// is a slow tunnel, not a broken one: at the most patience, this many looks in a row are given
// before it counts.
constexpr uint32_t kMostCarriedLooks = 2;
constexpr auto kOldSessionHeldAtMost = std::chrono::seconds(120);  // frps's keepalive gives up well before

constexpr const char* kWaitingText = "等待你打开「对局域网开放」…";
constexpr const char* kPausedForWorldText = "世界已关闭，隧道已暂停，等待你重新「对局域网开放」…";

// What one pass works with.
struct Pass {
  AppState& state;
  EventSink& sink;
  const SupervisorDeps& deps;
  SupervisorMemory& memory;
  uint64_t woken;  // the wake-up count when the pass began
};

// Reads the stored client's new log lines and files what they say in the record; true when a
// line told how its proxy stands. The file is read outside the lock; what it says counts only
// for the client it was read for.
bool absorb_client_log(Pass& p) {
  AppState& state = p.state;
  const LogCursor c = client_log_cursor(state);
  if (!c.stored) return false;
  // Most looks find nothing new: the size alone tells, without opening the file.
  if (platform::file_size(client_log_path()) == std::optional<uint64_t>(c.offset)) return false;
  uint64_t offset = c.offset;
  std::string text = read_new_log_lines(client_log_path(), offset);
  if (offset == c.offset) return false;
  const FiledVerdict filed = file_client_verdict(state, c, offset, classify_client_log(text));
  if (filed.started) count_start_success(p.memory);
  return filed.told;
}

// The settings that went into the report come from the client that really runs.
AppConfig as_started(AppConfig config, const TunnelSettings& t) {
  config.server = t.server;
  config.server_port = t.server_port;
  config.token = t.token;
  config.remote_port = t.remote_port;
  return config;
}

// The report of a start that reached "start proxy success", once, while that client is stored.
void send_due_report(Pass& p, const AppConfig& snapshot) {
  auto due = take_due_report(p.state);
  if (due) p.deps.send_report(as_started(snapshot, due->first), due->second);
}

// True when the stored client has news for the page: it ended, or its log told something.
bool client_changed(Pass& p, bool was_running) {
  if (absorb_client_log(p)) return true;
  return was_running && !client_is_running(p.state);
}

// The world's own process ending (a crash) stops its client at once, as the game's log saying
// that it closed does at the next pass: whoever takes the port next gets no friend.
void watch_world(Pass& p) {
  if (!p.deps.watch_world) return;
  const HostingView h = view_hosting(p.state);
  const std::optional<uint16_t> forwarded = h.enabled && h.running ? h.port : std::nullopt;
  p.deps.watch_world(forwarded, [&state = p.state, serial = h.serial] {
    if (!pause_for_world(state, serial)) return;    // switched off, or another client by now
    tell_world_news(*state.wake, /*closed=*/true);  // the page is told at once
  });
}

// `seen_running`: the pass saw the stored client running before it published the status. Its end
// after that look is news, even when it comes before the pause begins (a look of the pause's own
// would miss that end and sleep the whole pause).
void pause(Pass& p, milliseconds d, bool watch_client, bool seen_running = false) {
  watch_world(p);
  if (wake_count(p.state) != p.woken) return;  // switched or saved during the pass: go on at once
  if (p.deps.sleep) {
    p.deps.sleep(d);
    return;
  }
  const Clock::time_point until = Clock::now() + d;
  const bool was_running = watch_client && seen_running;
  const HostingView w = view_hosting(p.state);
  watch_client = watch_client && w.stored;
  // The client's end cuts the wait short by itself where it rings; the log is looked at by its size.
  // (A client that had ended before the pass looked has told its news already.)
  const std::optional<uint64_t> ringing =
      watch_client && was_running && w.end_watched ? std::optional(w.serial) : std::nullopt;
  const milliseconds interval = ringing ? kLogLookInterval : kWatchInterval;
  for (;;) {
    Clock::time_point next = watch_client ? std::min(until, Clock::now() + interval) : until;
    if (wait_for_wake(p.state, p.woken, next, ringing)) return;
    if (Clock::now() >= until) return;
    if (watch_client && client_changed(p, was_running)) return;
  }
}

void poll_pause(const SupervisorDeps& deps, milliseconds d) {
  if (deps.poll_sleep)
    deps.poll_sleep(d);
  else
    std::this_thread::sleep_for(d);
}

std::string port_text(uint16_t port) { return std::to_string(port); }

OperatorReach look_at_operator(Pass& p, const TunnelSettings& t) {
  const OperatorReach reach = p.deps.reach_operator ? p.deps.reach_operator(t.server, t.server_port, kReachTimeout)
                                                    : reach_operator(t.server, t.server_port, kReachTimeout);
  p.memory.operator_lost = reach != OperatorReach::reachable;
  return reach;
}

// The operator's frps cannot be reached: the page says which side is down, and the next look
// comes soon. Nothing is started or ended meanwhile: the running client keeps its session for
// frps to take back.
void fault_pass(Pass& p, OperatorReach reach, const TunnelSettings& t) {
  const bool running = client_is_running(p.state);
  p.sink.emit_status(status_at_a_glance(p.state, Said(Phase::operator_down, fault_text(reach, t.server))));
  pause(p, kHealLook, true, running);
}

void off_pass(Pass& p) {
  settle_switched_off(p.state);
  publish_status(p.sink, p.state, "已停止");
  pause(p, kOffPause, false);
}

// A start whose client ended or whose log named a failure before "start proxy success": that
// client is ended and the next start waits a pause that grows with every such failure in a row.
void failed_start(Pass& p, uint64_t serial) {
  const HostingView h = view_hosting(p.state);
  const std::optional<ClientProblem> problem = h.serial == serial ? h.problem : std::nullopt;
  const std::optional<TunnelSettings> settings = h.settings;
  stop_client_of(p.state, serial);
  // A client started anew to heal whose proxy frps refuses: frps still holds the vanished
  // client's session. It lets it go by itself; the next try comes soon, without growing.
  if (problem && problem->kind == ProblemKind::proxy_exists && p.memory.healed_by_restart_at &&
      Clock::now() - *p.memory.healed_by_restart_at < kOldSessionHeldAtMost) {
    publish_status(p.sink, p.state, Said(Phase::old_session_held, kOldSessionHeldText));
    pause(p, kOldSessionRetry, false);
    return;
  }
  // frpc could not reach frps: the next start waits until frps can be reached, looking often,
  // so that a network that comes back is used at once.
  if (problem && problem->kind == ProblemKind::server_unreachable && settings) {
    const OperatorReach reach = look_at_operator(p, *settings);
    if (reach != OperatorReach::reachable) {
      fault_pass(p, reach, *settings);
      return;
    }
  }
  const uint32_t failures = ++p.memory.failed_starts;
  milliseconds wait = growing_pause(kStartPause, failures);
  const auto retry = std::chrono::duration_cast<std::chrono::seconds>(wait);
  publish_status(p.sink, p.state,
                 Said(Phase::none, "隧道未连通，" + std::to_string(retry.count()) + " 秒后重试", {}, retry));
  pause(p, wait, false);
}

// A start that got no client running: the message says why, the pause grows the same way.
void start_not_made(Pass& p, Said said) {
  forget_problem(p.state);
  const uint32_t failures = ++p.memory.failed_starts;
  const milliseconds wait = growing_pause(kStartPause, failures);
  said.retry_in = std::chrono::duration_cast<std::chrono::seconds>(wait);
  publish_status(p.sink, p.state, said);
  pause(p, wait, false);
}

// Until frpc's log tells how the start went, the client ends, or the record moves on.
void await_start_verdict(Pass& p, uint64_t serial) {
  for (milliseconds waited{0}; waited < kSettleWait; waited += kSettlePoll) {
    if (absorb_client_log(p)) return;
    const HostingView h = view_hosting(p.state);
    if (h.serial != serial || !h.stored || !h.enabled) return;
    if (!h.running) {
      (void)absorb_client_log(p);  // what it wrote before it ended
      return;
    }
    poll_pause(p.deps, kSettlePoll);
  }
}

// The watch rings the supervisor with the log's news.
void watch_game_logs(Pass& p, bool hosting) {
  if (!p.deps.watch_game_logs) return;
  p.deps.watch_game_logs(hosting, [wake = p.state.wake](const WorldLine& line) {
    timing_mark("game log news");
    tell_world_news(*wake, !line.port);
  });
}

// No world confirmed. A stored client keeps its port for one such pass (a world that answered a
// probe late), and is stopped at the second in a row: whoever takes the closed world's port
// must not get the friends' connections. It is stopped at once when another account already
// listens there. The page says so until a world is confirmed again, which starts a client anew.
// Counts one more pass without a world: a stored client is stopped at the `stop_after`th in a
// row, or at once when another account listens on the port it forwards. True while hosting is
// paused for the world.
Said world_said(bool paused) {
  return paused ? Said(Phase::world_closed, kPausedForWorldText) : Said(Phase::waiting_for_world, kWaitingText);
}

bool world_missing(Pass& p, uint32_t stop_after) {
  const HostingView h = view_hosting(p.state);
  if (!h.enabled) return false;  // switched off meanwhile: the off pass clears the record
  if (h.stored) {
    const bool due = ++p.memory.unconfirmed_passes >= stop_after;
    // Asked outside any lock, and only where its answer decides: the system's socket table may
    // take a while (seconds, under wine on a busy machine), and a world the log has closed
    // stops its client without it.
    const bool taken = !due && h.port && p.deps.port_held_by_another && p.deps.port_held_by_another(*h.port);
    if ((due || taken) && pause_for_world(p.state)) p.memory.paused_for_world = true;
  }
  return p.memory.paused_for_world;
}

void world_missing_pass(Pass& p) {
  watch_game_logs(p, true);  // the game folders too, right after a switch-on
  const bool running = client_is_running(p.state);
  const bool paused = world_missing(p, kUnconfirmedPassesBeforeStop);
  publish_status(p.sink, p.state, world_said(paused));
  pause(p, kWaitingPause, true, running && !paused);
}

// True while the client that this program fetched last is fresh from its download.
bool client_fresh(const SupervisorMemory& m) {
  return m.client_fetched_at && Clock::now() - *m.client_fetched_at < kFreshClientTime;
}

// Security software blocked or removed the client. The first time, the client is fetched once
// more (a damaged download looks the same); after that nothing is fetched while the file is
// missing, so no download loop: the player is told which folder to allow, with a growing pause.
void security_block(Pass& p) {
  if (++p.memory.security_blocks == 1 && p.deps.discard_client) {
    p.deps.discard_client();
    p.memory.client_discarded = true;
    p.memory.client_fetched_at.reset();  // gone by our own hand
  }
  start_not_made(p, Said(Phase::blocked, security_software_text()));
}

// The game's log said the world closed: nothing is forwarded to its port from now on, and the
// page says so at once. A world opened again is news of its own and starts a client anew.
void world_closed_pass(Pass& p) {
  timing_mark("world closed taken");
  if (p.deps.forget_world) p.deps.forget_world();
  // Its client is stopped here, or was already by the watch of the world's process.
  bool paused = world_missing(p, 1);
  if (!paused && view_hosting(p.state).enabled) paused = p.memory.paused_for_world = true;
  publish_status(p.sink, p.state, world_said(paused));
  pause(p, kWaitingPause, false);
}

void start_pass(Pass& p, const AppConfig& snapshot, uint16_t port) {
  const TunnelSettings settings = tunnel_settings_of(snapshot);
  // A new address, other settings or another port deserve a fresh first try.
  const bool discarded_before = begin_attempt(p.memory, settings, port, snapshot.frpc_url);
  if (p.memory.operator_lost) {  // no client could log in now: none is started until frps answers
    const OperatorReach reach = look_at_operator(p, settings);
    if (reach != OperatorReach::reachable) {
      fault_pass(p, reach, settings);
      return;
    }
  }

  const bool present = !p.deps.client_present || p.deps.client_present();
  if (!present && client_fresh(p.memory)) {
    // The client fetched a moment ago is gone: only security software removes it like that.
    const uint32_t blocks = ++p.memory.security_blocks;
    p.memory.client_fetched_at.reset();
    if (blocks > 1) {
      start_not_made(p, Said(Phase::blocked, security_software_text()));
      return;
    }
  } else if (!present && p.memory.security_blocks > 1) {
    start_not_made(p, Said(Phase::blocked, security_software_text()));  // fetched once more already
    return;
  }
  Result<Ok> provided = p.deps.ensure_client(snapshot.frpc_url, download_publisher(p.state, p.sink));
  set_download(p.state, std::nullopt);  // the figures go with the download
  const bool fetched = provided && !present;
  if (fetched) p.memory.client_fetched_at = Clock::now();
  if (!provided && client_blocked_by_security_software(provided.error())) {  // refused as it was written
    security_block(p);
    return;
  }
  if (!provided) {
    p.memory.last_failed_url = snapshot.frpc_url;
    const uint32_t failures = ++p.memory.failed_provisions;
    const milliseconds wait = growing_pause(kProvisionFailedPause, failures);
    publish_status(p.sink, p.state,
                   Said(Phase::download_failed, "下载 frpc 失败：" + provided.error().message, provided.error(),
                        std::chrono::duration_cast<std::chrono::seconds>(wait)));
    pause(p, wait, false);
    return;
  }
  p.memory.failed_provisions = 0;
  p.memory.last_failed_url.clear();

  // The previous client ends before its file is replaced, so frpc.toml always describes the
  // client that runs, and an old client never stays beside a new one.
  stop_client(p.state);
  if (Result<std::filesystem::path> written = p.deps.write_client_config(snapshot, port); !written) {
    start_not_made(p, Said(Phase::config_failed, "写入 frpc 配置失败：" + written.error().message, written.error()));
    return;
  }
  timing_mark("frpc.toml written");
  const uint64_t log_offset = client_log_end(client_log_path());
  Result<platform::ChildProcess> started = p.deps.start_client();
  timing_mark("frpc started");
  if (!started) {
    // Refused or missing right after its download had been verified: security software's doing.
    const Error& e = started.error();
    if (client_blocked_by_security_software(e) ||
        (client_fresh(p.memory) &&
         (e.code == std::errc::permission_denied || e.code == std::errc::no_such_file_or_directory))) {
      security_block(p);
      return;
    }
    if (client_start_refused(started.error()) && !discarded_before && p.deps.discard_client) {
      p.deps.discard_client();
      p.memory.client_discarded = true;
    }
    start_not_made(p, Said(Phase::start_failed, "启动 frpc 失败：" + started.error().message, started.error()));
    return;
  }
  std::optional<uint64_t> serial = store_client_if_enabled(p.state, *started, port, settings, log_offset);
  if (!serial) {  // switched off during the start: this client is never stored
    end_process(*started);
    pause(p, kStartPause, false);
    return;
  }
  watch_game_logs(p, true);  // while frpc starts
  await_start_verdict(p, *serial);
  timing_mark("frpc's verdict read");

  const HostingView after = view_hosting(p.state);
  const bool ours = after.serial == *serial && after.stored && after.enabled;
  if (!ours) {  // switched off meanwhile: the switch has woken the next pass already
    pause(p, kStartPause, false);
    return;
  }
  if (!after.proxy_started && (after.proxy_failed || !after.running)) {
    failed_start(p, *serial);
    return;
  }
  // The world answered discovery a moment ago: its answer stands for the world's own in this status.
  std::optional<GameStatus> known = p.deps.confirmed_status ? p.deps.confirmed_status(port) : std::nullopt;
  if (known && p.deps.ask_accounts) p.deps.ask_accounts(p.state, port, *known);
  publish_status(p.sink, p.state, "隧道启动中，本地端口 " + port_text(port), known);
  timing_mark("status published");
  send_due_report(p, snapshot);
  pause(p, kStartPause, true, after.running);
}

WallTime wall_now(const SupervisorDeps& deps) {
  return deps.wall_clock ? deps.wall_clock() : std::chrono::system_clock::now();
}

// Cuts the stored client's connections to frps (not the one to the world it forwards): frpc
// logs in again at once with its run id, and frps hands it the session it held. The count cut.
size_t cut_client_connections(Pass& p, uint64_t serial, const TunnelSettings& t, uint16_t port) {
  return with_hosting(p.state, [&](Hosting& h) -> size_t {
    if (h.serial != serial || !h.client) return 0;
    Result<size_t> cut = p.deps.cut_connections ? p.deps.cut_connections(*h.client, t.server_port, port)
                                                : platform::cut_connections(*h.client, t.server_port, port);
    return cut ? *cut : 0;
  });
}

// True when the stored client's connection to frps received data within `span` (the status
// check's own time): frps still talks to it, so the tunnel works, only slower than the check's
// patience (a congested link, or a loaded machine where the check waited for the CPU).
bool still_carrying(Pass& p, uint64_t serial, const TunnelSettings& t, uint16_t port, milliseconds span) {
  return with_hosting(p.state, [&](Hosting& h) {
    if (h.serial != serial || !h.client) return false;
    const std::optional<milliseconds> since = p.deps.last_received
                                                  ? p.deps.last_received(*h.client, t.server_port, port)
                                                  : platform::last_received(*h.client, t.server_port, port);
    return since && *since <= span;
  });
}

// The tunnel is down while frps can be reached. A client whose connection went stale (a redial,
// a name that moved, a sleep) has it cut and logs in again; one that has no connection to cut
// (between its own tries) or that a cut did not bring back is started anew, where `may_restart`
// (its tunnel worked, or frps was out of reach: a tunnel that never worked with frps in reach,
// say behind the operator's firewall, gains nothing from new clients). False when nothing was
// done: the pass goes on as it would.
bool reconnect(Pass& p, const AppConfig& snapshot, uint16_t port, const HostingView& v, bool may_restart) {
  SupervisorMemory& m = p.memory;
  if (m.settle_looks > 0 || (m.settled_by && Clock::now() < *m.settled_by)) {
    if (m.settle_looks > 0) --m.settle_looks;
  } else if (m.cuts < kMostCuts && cut_client_connections(p, v.serial, *v.settings, port) > 0) {
    ++m.cuts;
    m.settle_looks = kCutSettleLooks;
    m.settled_by = Clock::now() + cut_settle_time(m.round_trips);
  } else if (may_restart) {
    m.healed_by_restart_at = Clock::now();
    start_pass(p, snapshot, port);
    return true;
  } else {
    return false;
  }
  p.sink.emit_status(status_at_a_glance(p.state, Said(Phase::reconnecting, kReconnectingText)));
  pause(p, kHealLook, true, true);
  return true;
}

// The Running pass: the tunnel is looked at through the public address; a broken one is healed.
void running_pass(Pass& p, const AppConfig& snapshot, uint16_t port, const HostingView& v, uint32_t pass) {
  SupervisorMemory& m = p.memory;
  if (m.heal_serial != v.serial) {  // another client: what was learnt of the last one's tunnel goes
    m.heal_serial = v.serial;
    m.tunnel_seen_up = false;
    m.cuts = 0;
    m.settle_looks = 0;
    m.settled_by.reset();
    m.carried_looks = 0;
  }
  const bool slept = std::exchange(m.slept_in_pause, false);
  // After a sleep or an outage the client's connection is surely stale: it is cut at once, when
  // frps answers, rather than after a status check that could only fail.
  if (slept || m.operator_lost) {
    const OperatorReach reach = look_at_operator(p, *v.settings);
    if (reach != OperatorReach::reachable) {
      fault_pass(p, reach, *v.settings);
      return;
    }
    // A client whose proxy started had a connection from before, stale by now.
    if (m.tunnel_seen_up || v.proxy_started) {
      m.cuts = 0;
      m.settle_looks = 0;
      m.settled_by.reset();
      if (reconnect(p, snapshot, port, v, true)) return;
    }
  }
  const std::string running_text = "运行中 · 本地端口 " + port_text(port);
  const Clock::time_point looked = Clock::now();
  RunStatus shown = compute_status(p.state, running_text);
  // On a slow link one request lost twice over is no broken tunnel: it is looked at once more at
  // once, before the page is told or a connection that carries the friends' games is cut.
  if (!shown.tunnel_up && m.tunnel_seen_up && slow_link(m.round_trips)) shown = compute_status(p.state, running_text);
  // An adopted client is trusted once its tunnel has been seen up; one that stays down past a
  // pause is started anew rather than kept.
  if (v.adopted && adopted_client_fails_trial(m, v.serial, shown.tunnel_up, kAdoptedDownPassesBeforeRestart)) {
    start_pass(p, snapshot, port);
    return;
  }
  // A tunnel seen up whose check failed while frps kept sending to its client: the page keeps
  // what it said, nothing is cut, and the next look comes soon, with more patience while the
  // check has less than its most (the link got slower than the round trips learnt so far).
  if (!shown.tunnel_up && shown.world && m.tunnel_seen_up && m.carried_looks < kMostCarriedLooks &&
      still_carrying(p, v.serial, *v.settings, port, std::chrono::duration_cast<milliseconds>(Clock::now() - looked))) {
    const int64_t patience = p.state.probe_patience_ms.load();
    if (patience < kMostPatience.count())
      p.state.probe_patience_ms = std::min(kMostPatience.count(), patience * 3 / 2);
    else
      ++m.carried_looks;
    pause(p, kHealLook, true, true);
    return;
  }
  bool told = false;  // the page has this pass's status
  if (shown.tunnel_up) {
    m.tunnel_seen_up = true;
    m.cuts = 0;
    m.settle_looks = 0;
    m.settled_by.reset();
    m.carried_looks = 0;
    m.healed_by_restart_at.reset();
    if (shown.rtt_ms) {
      note_round_trip(m.round_trips, milliseconds(*shown.rtt_ms));
      p.state.probe_patience_ms = probe_patience(m.round_trips).count();
    }
  } else if (shown.world && (m.tunnel_seen_up || v.proxy_started)) {
    // The world answers here but not through the tunnel its client opened. The page hears it
    // at once; then, which side is down?
    p.sink.emit_status(shown);
    told = true;
    const OperatorReach reach = look_at_operator(p, *v.settings);
    if (reach != OperatorReach::reachable) {
      fault_pass(p, reach, *v.settings);
      return;
    }
    if (reconnect(p, snapshot, port, v, m.tunnel_seen_up)) return;
    // Never seen up, with frps in reach: a link slower than the check's patience looks the same
    // as a tunnel that does not work, until the patience is given more.
    p.state.probe_patience_ms = std::min(kMostPatience.count(), p.state.probe_patience_ms.load() * 3 / 2);
  }
  if (!told) p.sink.emit_status(shown);
  // A world the start did not know yet is asked once here; the next status tells.
  if (shown.world && p.deps.ask_accounts) p.deps.ask_accounts(p.state, port, *shown.world);
  if (pass % kReportEvery == 0 && v.proxy_started && !v.proxy_failed)
    p.deps.send_report(as_started(snapshot, *v.settings), port);
  const WallTime paused_at = wall_now(p.deps);
  pause(p, kRunningPause, true, true);
  m.slept_in_pause = slept_through(paused_at, kRunningPause, wall_now(p.deps));
}

}  // namespace

milliseconds growing_pause(milliseconds first, uint32_t failures) {
  milliseconds wait = first;
  for (uint32_t i = 1; i < failures && wait < kLongestPause; ++i) wait *= 2;
  return std::min(wait, kLongestPause);
}

namespace {

// The logs discovery reads and the watch watches: the launcher logs and those of the game
// folders the running Java processes name, looked up again when older than kGameFoldersFresh.
struct GameLogs {
  std::vector<std::filesystem::path> logs;
  std::optional<Clock::time_point> found;
  std::unique_ptr<GameLogWatch> watch;
};

void keep_game_logs_watched(GameLogs& g, bool hosting, const std::function<void(const WorldLine&)>& news) {
  if (!hosting) {  // the watch, its thread and its handles go with hosting
    g.watch.reset();
    g.found.reset();
    return;
  }
  if (!g.watch) {
    // Just switched on: the launcher logs are watched at once, and the game folders (a walk over
    // every process) are looked up at the next call, which the start of a client makes while
    // frpc starts: a click waits for nothing of theirs. Discovery meanwhile reads the launcher
    // logs and the Java processes' sockets.
    g.watch = std::make_unique<GameLogWatch>([news](const WorldNews& n) { news(n.line); });
    g.watch->watch(launcher_log_paths());
    return;
  }
  const Clock::time_point now = Clock::now();
  if (!g.found || now - *g.found >= kGameFoldersFresh) {
    g.logs = game_log_paths();
    g.found = now;
    timing_mark("game folders looked up");
  }
  g.watch->watch(g.logs);
}

}  // namespace

SupervisorDeps system_supervisor_deps() {
  // Used by the supervisor's thread alone.
  auto logs = std::make_shared<GameLogs>();
  auto last = std::make_shared<std::optional<ConfirmedWorld>>();
  return SupervisorDeps{
      .sleep = {},  // the real clock, the pause cut short by a switch, saved settings or the client's news
      // A world confirmed a moment ago (a switch-off and on, a restart) is not asked again.
      .find_lan_port =
          [last, logs] {
            // Before the first pass with hosting on has looked for the game folders: the launcher logs.
            auto sources =
                logs->found ? system_discovery_sources([logs] { return logs->logs; }) : system_discovery_sources();
            return find_lan_port(sources, *last, std::chrono::steady_clock::now());
          },
      // Only an answer of this pass: the start between took well under a second.
      .confirmed_status = [last](uint16_t port) -> std::optional<GameStatus> {
        if (!*last || (*last)->port != port || Clock::now() - (*last)->at > std::chrono::seconds(1))
          return std::nullopt;
        return (*last)->status;
      },
      // A download that broke off continues at the next try; the bytes wait in memory, not in
      // a file, so nothing half-fetched outlives the program or lies where it could be swapped.
      .ensure_client =
          [partial = std::make_shared<PartialDownload>()](const std::string& url,
                                                          const platform::ProgressFn& progress) {
            return ensure_client(url, {}, progress, partial.get());
          },
      .write_client_config = write_client_config,
      .start_client = start_client,
      .send_report = send_report,
      .poll_sleep = {},  // a real sleep
      .discard_client = [] { (void)discard_client(); },
      .client_present = [] { return client_file_usable(client_exe_path()); },
      .port_held_by_another =
          [](uint16_t port) { return platform::listening_port_holder(port) == platform::PortHolder::another_account; },
      .watch_game_logs =
          [logs](bool hosting, const std::function<void(const WorldLine&)>& news) {
            keep_game_logs_watched(*logs, hosting, news);
          },
      .forget_world = [last] { last->reset(); },
      .ask_accounts = [](AppState& state, uint16_t port,
                         const GameStatus& world) { (void)accounts_of_world(state, port, world); },
      .reach_operator = {},   // resolved anew and connected to, each time
      .cut_connections = {},  // the system's own
      .wall_clock = {},
      .last_received = {},  // the system's own
      .watch_world = [world = std::make_shared<WorldWatch>()](
                         std::optional<uint16_t> forwarded,
                         std::function<void()> ended) { world->follow(forwarded, std::move(ended)); },
  };
}

void run_supervisor_pass(AppState& state, EventSink& sink, const SupervisorDeps& deps, SupervisorMemory& memory) {
  timing_mark("pass begins");
  Pass p{state, sink, deps, memory, wake_count(state)};
  const uint32_t pass = state.pass_count.fetch_add(1);
  follow_switch(memory, view_hosting(state).switch_serial);

  if (!state.enabled.load()) {
    watch_game_logs(p, false);
    off_pass(p);
    return;
  }
  watch_game_logs(p, true);
  timing_mark("game logs watched");
  if (take_world_closed(state)) {
    world_closed_pass(p);
    return;
  }

  std::optional<uint16_t> found = deps.find_lan_port();
  timing_mark("world found");
  if (!found) {
    world_missing_pass(p);
    return;
  }
  const uint16_t port = *found;
  memory.unconfirmed_passes = 0;
  memory.paused_for_world = false;
  const AppConfig snapshot = copy_config(state);
  (void)absorb_client_log(p);
  send_due_report(p, snapshot);

  const HostingView v = view_hosting(state);

  if (v.stored && !v.proxy_started && (v.proxy_failed || !v.running)) {
    failed_start(p, v.serial);
    return;
  }
  if (v.running && v.port == port && v.settings == tunnel_settings_of(snapshot)) {
    running_pass(p, snapshot, port, v, pass);
    return;
  }
  start_pass(p, snapshot, port);
}

void run_supervisor(AppState& state, EventSink& sink, const SupervisorDeps& deps) {
  SupervisorMemory memory;  // this thread's alone
  for (;;) run_supervisor_pass(state, sink, deps, memory);
}

}  // namespace qm
