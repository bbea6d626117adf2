#include "status.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "platform/net.h"

namespace qm {

bool probe_tunnel(const std::string& host, uint16_t port) {
  using namespace std::chrono_literals;
  for (const platform::SocketAddress& address : platform::resolve_host(host, port))
    if (platform::tcp_connect(address, 1s + 500'000'000ns).ok()) return true;  // closed at once
  return false;
}

RunStatus compute_status(AppState& state, const std::string& message) {
  RunStatus status;
  // One look at the record: the switch, the client, its port and its problem belong together.
  std::optional<TunnelSettings> started_with = with_hosting(state, [&](Hosting& h) {
    status.enabled = h.enabled.load();
    status.frpc_running = client_is_running(h);
    status.local_port = h.port;
    status.problem = h.problem;
    return h.settings;
  });
  TunnelSettings probed = started_with ? *started_with : tunnel_settings_of(copy_config(state));
  status.tunnel_up = status.frpc_running && probe_tunnel(probed.server, probed.remote_port);
  status.message = message;
  return status;
}

std::string encode_status(const RunStatus& status) {
  nlohmann::ordered_json j;
  j["enabled"] = status.enabled;
  j["local_port"] = status.local_port ? nlohmann::ordered_json(*status.local_port) : nullptr;
  j["frpc_running"] = status.frpc_running;
  j["tunnel_up"] = status.tunnel_up;
  j["message"] = status.message;
  if (status.problem)
    j["problem"] = {{"kind", std::string(problem_kind_name(status.problem->kind))}, {"text", status.problem->text}};
  else
    j["problem"] = nullptr;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void publish_status(EventSink& sink, AppState& state, const std::string& message) {
  sink.emit("status", encode_status(compute_status(state, message)));
}

}  // namespace qm
