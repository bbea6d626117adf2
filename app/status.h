// The status record the page shows, its JSON form, and its publication.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "event_sink.h"
#include "state.h"

namespace qm {

struct RunStatus {
  bool enabled = false;
  std::optional<uint16_t> local_port;
  bool frpc_running = false;
  bool tunnel_up = false;
  std::string message;
  std::optional<ClientProblem> problem;  // what frpc's own log said went wrong, while hosting
};

// True when a TCP connection to the host and port can be opened (1.5 s per address).
bool probe_tunnel(const std::string& host, uint16_t port);

// A fresh snapshot; probes the public address only while a client runs, and the address that
// client was started with.
RunStatus compute_status(AppState& state, const std::string& message);

// Compact JSON, keys in order, `local_port` and `problem` null when absent.
std::string encode_status(const RunStatus& status);

// Computes a status and sends it to the page as the event "status".
void publish_status(EventSink& sink, AppState& state, const std::string& message);

}  // namespace qm
