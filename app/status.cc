#include "status.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "detect.h"
#include "platform/net.h"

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

// The rest, taken last: what is newest when the status goes out.
RunStatus& with_news(AppState& state, RunStatus& status, const std::string& message) {
  status.download = copy_download(state);
  status.message = message;
  if (auto notice = copy_notice(state)) status.notice = std::move(notice->text);
  return status;
}

}  // namespace

RunStatus status_at_a_glance(AppState& state, const std::string& message) {
  RunStatus status = status_of_record(view_hosting(state));
  return with_news(state, status, message);
}

RunStatus compute_status(AppState& state, const std::string& message, const std::optional<GameStatus>& known_world) {
  // One look at the record: the switch, the client, its port and its problem belong together.
  const HostingView h = view_hosting(state);
  RunStatus status = status_of_record(h);
  const std::optional<TunnelSettings>& started_with = h.settings;
  TunnelSettings probed = started_with ? *started_with : tunnel_settings_of(copy_config(state));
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
  }
  return with_news(state, status, message);
}

std::string encode_status(const RunStatus& status) {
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
  j["world"] = status.world ? world_json(*status.world) : nullptr;
  if (status.download)
    j["download"] = {{"done", status.download->done},
                     {"total", status.download->total ? nlohmann::ordered_json(*status.download->total) : nullptr}};
  else
    j["download"] = nullptr;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void publish_status(EventSink& sink, AppState& state, const std::string& message,
                    const std::optional<GameStatus>& known_world) {
  sink.emit("status", encode_status(compute_status(state, message, known_world)));
}

}  // namespace qm
