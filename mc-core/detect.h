// Finding the local port of a Minecraft world opened to LAN, and the game probe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// Minecraft's VarInt: 7 bits a byte, least significant group first.
std::string write_varint(uint32_t value);

// The handshake asking for the status state followed by the status request: 19 bytes.
std::string status_request(uint16_t port);

// True when something on 127.0.0.1:port answers the status request with 3 or more bytes in
// one read. The time-out bounds the connection, the write and the read alike.
bool probe_game(uint16_t port, std::chrono::nanoseconds timeout);

// The five launcher logs, in scan order, under the launcher data folder.
std::vector<std::filesystem::path> launcher_log_paths(const std::filesystem::path& root);

// The port named by the last acceptable "Local game hosted on port" line of a log's tail.
std::optional<uint16_t> port_from_log(std::string_view tail_bytes);

// The port named by the most recently written launcher log, unconfirmed.
std::optional<uint16_t> scan_launcher_logs();

// What discovery reads; the system's own unless a caller supplies others.
struct DiscoverySources {
  std::function<std::optional<uint16_t>()> scan_logs;
  std::function<std::set<uint32_t>()> java_process_ids;
  std::function<std::set<uint16_t>(const std::set<uint32_t>&)> listening_ports_of;
  std::function<bool(uint16_t, std::chrono::nanoseconds)> probe;
};
DiscoverySources system_discovery_sources();

// The log's port if it answers; else the lowest answering listening port of a Java process;
// else the log's port again, unconfirmed. Keeps no state and never fails.
std::optional<uint16_t> find_lan_port(const DiscoverySources& sources);
std::optional<uint16_t> find_lan_port();

}  // namespace qm
