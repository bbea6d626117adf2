#include "app/status.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "mc-core/detect.h"
#include "mc-core/platform/net.h"

namespace qm {

namespace {

using namespace std::chrono_literals;

constexpr auto kWorldProbeTimeout = 1s + 200ms;

}  // namespace

std::optional<std::chrono::milliseconds> probe_tunnel(const std::string& host, uint16_t port, const WorldStatus& world,
                                                      std::chrono::milliseconds patience) {
  std::optional<std::optional<GameStatus>> local;
  for (const platform::SocketAddress& address : platform::resolve_host(host, port)) {
    // frps accepts a connection whenever it listens on the port, whatever is behind it: only
    // the reply tells whose world this is.
    auto answer = query_game_status(address, host, port, patience);
    if (!answer) continue;
    if (!local) local = world();
    if (!*local) return std::nullopt;  // the world is closed: nothing a friend could join
    if (same_world(answer->status, **local))
      return std::chrono::duration_cast<std::chrono::milliseconds>(answer->round_trip);
  }
  return std::nullopt;
}

namespace {

// The hosting record's part of a status; `h` is one look at it.
RunStatus status_of_record(const HostingView& h) {
  RunStatus status;
  status.enabled = h.enabled;
  status.frpc_running = h.running;
  status.local_port = h.port;
  status.problem = h.problem;
  return status;
}

// Words said now are kept for the looks without words; those take the last said until the
// switch moves or settings are saved.
Said said_now(AppState& state, const Said& said) {
  const uint64_t woken = wake_count(state);
  std::lock_guard lock(state.said_lock);
  if (!said.message.empty() || said.phase != Phase::none) {
    state.said = std::pair(woken, said);
    return said;
  }
  if (state.said && state.said->first == woken) {
    Said kept = state.said->second;
    kept.message.clear();  // the page's line is news only when a pass says it
    return kept;
  }
  return said;
}

// The rest, taken last: what is newest when the status goes out.
RunStatus& with_news(AppState& state, RunStatus& status, const Said& said, const TunnelSettings& settings) {
  status.download = copy_download(state);
  status.message = said.message;
  if (auto notice = copy_notice(state)) status.notice = std::move(notice->text);
  const StoryFacts facts{status.enabled,    status.frpc_running, status.tunnel_up, status.download.has_value(),
                         status.local_port, status.problem};
  status.story = tell_story(facts, said_now(state, said), settings);
  return status;
}

TunnelSettings settings_shown(AppState& state, const HostingView& h) {
  return h.settings ? *h.settings : tunnel_settings_of(copy_config(state));
}

}  // namespace

RunStatus status_at_a_glance(AppState& state, const Said& said) {
  const HostingView h = view_hosting(state);
  RunStatus status = status_of_record(h);
  return with_news(state, status, said, settings_shown(state, h));
}

RunStatus compute_status(AppState& state, const Said& said, const std::optional<GameStatus>& known_world) {
  // One look at the record: the switch, the client, its port and its problem belong together.
  const HostingView h = view_hosting(state);
  RunStatus status = status_of_record(h);
  const TunnelSettings probed = settings_shown(state, h);
  if (status.frpc_running && status.local_port) {
    const uint16_t lan_port = *status.local_port;
    // The world is asked once: by the probe when the public address answers, else here.
    std::optional<std::optional<GameStatus>> asked;
    // Another account's listener on the port is no world of the player's, whatever it answers.
    auto world = [&]() -> std::optional<GameStatus> {
      if (!asked) {
        asked = known_world ? known_world : local_game_status(lan_port, kWorldProbeTimeout);
        if (*asked && !held_by_player(lan_port)) *asked = std::nullopt;
      }
      return *asked;
    };
    auto rtt = probe_tunnel(probed.server, probed.remote_port, world,
                            std::chrono::milliseconds(state.probe_patience_ms.load()));
    status.tunnel_up = rtt.has_value();
    if (rtt) status.rtt_ms = rtt->count();
    status.world = world();
    if (status.world)
      status.friend_notes = friend_notes(*status.world, known_accounts(state, lan_port, *status.world), probed.server);
  }
  return with_news(state, status, said, probed);
}

std::optional<AccountCheck> known_accounts(AppState& state, uint16_t lan_port, const GameStatus& world) {
  std::lock_guard lock(state.accounts_lock);
  if (state.accounts && state.accounts->port == lan_port && same_world(state.accounts->status, world))
    return state.accounts->accounts;
  return std::nullopt;
}

AccountCheck accounts_of_world(AppState& state, uint16_t lan_port, const GameStatus& world) {
  if (std::optional<AccountCheck> known = known_accounts(state, lan_port, world)) return *known;
  const AccountCheck asked =
      probe_account_check(platform::loopback_v4(lan_port), "127.0.0.1", lan_port, world, kWorldProbeTimeout);
  std::lock_guard lock(state.accounts_lock);
  state.accounts = AppState::AskedWorld{lan_port, world, asked};
  return asked;
}

nlohmann::ordered_json status_json(const RunStatus& status) {
  nlohmann::ordered_json j;
  j["enabled"] = status.enabled;
  j["local_port"] = status.local_port ? nlohmann::ordered_json(*status.local_port) : nullptr;
  j["frpc_running"] = status.frpc_running;
  j["tunnel_up"] = status.tunnel_up;
  j["message"] = status.message;
  j["rtt_ms"] = status.rtt_ms ? nlohmann::ordered_json(*status.rtt_ms) : nullptr;
  if (status.problem)
    j["problem"] = {{"kind", std::string(problem_kind_name(status.problem->kind))}, {"text", status.problem->text}};
  else
    j["problem"] = nullptr;
  j["notice"] = status.notice ? nlohmann::ordered_json(*status.notice) : nullptr;
  if (status.world) {
    j["world"] = world_json(*status.world);
    j["world"]["notes"] = status.friend_notes;
  } else {
    j["world"] = nullptr;
  }
  if (status.download)
    j["download"] = {{"done", status.download->done},
                     {"total", status.download->total ? nlohmann::ordered_json(*status.download->total) : nullptr}};
  else
    j["download"] = nullptr;
  j["story"] = story_json(status.story);
  return j;
}

std::string encode_status(const RunStatus& status) {
  return status_json(status).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void EventSink::emit_status(const RunStatus& status) { emit("status", encode_status(status)); }

void publish_status(EventSink& sink, AppState& state, const Said& said, const std::optional<GameStatus>& known_world) {
  sink.emit_status(compute_status(state, said, known_world));
}

}  // namespace qm
