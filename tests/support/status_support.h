// Status replies and services that answer like a game, or not quite, for the tests.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mc-core/game_status.h"
#include "tests/support/net_support.h"
#include "tests/support/process_support.h"

namespace qm::test {

// A status response packet around a JSON text, as a server writes it.
inline std::string status_packet(const std::string& json_text, uint32_t packet_id = 0) {
  std::string body = write_varint(packet_id) + write_varint(static_cast<uint32_t>(json_text.size())) + json_text;
  return write_varint(static_cast<uint32_t>(body.size())) + body;
}

// What a vanilla 1.21.1 world opened to LAN says about itself (its icon cut short to its header).
// A world check that always sees the world whose status reply carries `json_text`.
inline std::function<std::optional<GameStatus>()> world_is(const std::string& json_text) {
  return [json_text] { return std::optional<GameStatus>(*parse_status_reply(status_packet(json_text))); };
}

inline std::string vanilla_status_json(const std::string& motd = "Steve's World", int online = 1) {
  return R"({"version":{"name":"1.21.1","protocol":767},"enforcesSecureChat":false,)"
         R"("description":{"text":"","extra":[{"text":")" +
         motd +
         R"(","color":"gray"}]},)"
         R"("players":{"max":8,"online":)" +
         std::to_string(online) +
         R"(,"sample":[{"name":"Steve","id":"8667ba71-b85a-4004-af54-457a9734eed7"}]},)"
         R"("favicon":"data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJ"})";
}

// A TCP service on a loopback address (and the given port, else one the system picks) that answers every connection
// with `reply` (which may be empty), sent `piece` bytes at a time with `gap` between the pieces (all at once when
// `piece` is 0), then stays silent until the peer leaves. One connection at a time.
class Answerer {
 public:
  explicit Answerer(std::string reply, size_t piece = 0, std::chrono::milliseconds gap = {},
                    const std::string& ip = "127.0.0.1", uint16_t port = 0)
      : listener_(ip, 16, port), reply_(std::move(reply)), piece_(piece), gap_(gap) {
    thread_ = std::thread([this] {
      while (!stop_) {
        std::optional<platform::TcpStream> connection = listener_.accept_within(std::chrono::milliseconds(50));
        if (!connection) continue;
        ++connections_;
        serve(*connection);
        open_.push_back(std::move(*connection));
      }
      open_.clear();
    });
  }
  ~Answerer() {
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const { return listener_.port(); }
  bool ok() const { return listener_.ok(); }
  int connections() const { return connections_; }

 private:
  void serve(platform::TcpStream& connection) {
    if (piece_ == 0) {
      if (!reply_.empty()) connection.send_all(reply_);
      return;
    }
    for (size_t at = 0; at < reply_.size() && !stop_; at += piece_) {
      if (!connection.send_all(std::string_view(reply_).substr(at, std::min(piece_, reply_.size() - at)))) return;
      std::this_thread::sleep_for(gap_);
    }
  }

  Listener listener_;
  std::string reply_;
  size_t piece_;
  std::chrono::milliseconds gap_;
  std::vector<platform::TcpStream> open_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// A program whose file is named "java" in `folder`: the host's Node.js runtime under that name,
// as the host names it, so that a Minecraft server run by it is a Java process to discovery.
inline std::string java_lookalike(const std::filesystem::path& folder) {
  std::filesystem::path java = folder / "java";
  if (!std::filesystem::exists(java)) {
    std::filesystem::create_directories(folder);
    std::error_code ec;
    std::filesystem::create_hard_link("/usr/bin/node", java, ec);
    if (ec) std::filesystem::copy_file("/usr/bin/node", java);
  }
  return host_path(java);
}

// A real Minecraft server (minecraft-protocol) with options of mc-server.js ("--motd=…",
// "--banner=PORT") on the given ports, running `program` (node by default).
inline Helper start_minecraft_server_with(const std::vector<std::string>& options, const std::vector<uint16_t>& ports,
                                          const std::string& program = "node") {
  std::vector<std::string> argv = {program, node_dir() + "/mc-server.js"};
  argv.insert(argv.end(), options.begin(), options.end());
  for (uint16_t p : ports) argv.push_back(std::to_string(p));
  return Helper(argv, node_dir());
}

}  // namespace qm::test
