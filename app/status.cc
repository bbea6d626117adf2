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
  status.frpc_running = client_is_running(state);
  AppConfig config = copy_config(state);
  status.local_port = read_last_port(state);
  status.enabled = state.enabled.load();
  status.tunnel_up = status.frpc_running && probe_tunnel(config.server, config.remote_port);
  status.message = message;
  if (auto notice = copy_notice(state)) status.notice = std::move(notice->text);
  return status;
}

std::string encode_status(const RunStatus& status) {
  nlohmann::ordered_json j;
  j["enabled"] = status.enabled;
  j["local_port"] = status.local_port ? nlohmann::ordered_json(*status.local_port) : nullptr;
  j["frpc_running"] = status.frpc_running;
  j["tunnel_up"] = status.tunnel_up;
  j["message"] = status.message;
  j["notice"] = status.notice ? nlohmann::ordered_json(*status.notice) : nullptr;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void publish_status(EventSink& sink, AppState& state, const std::string& message) {
  sink.emit("status", encode_status(compute_status(state, message)));
}

}  // namespace qm
