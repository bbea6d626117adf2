#include "detect.h"

#include <algorithm>
#include <array>

#include "platform/env.h"
#include "platform/file.h"
#include "platform/net.h"
#include "platform/proctable.h"
#include "unicode.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

constexpr std::u32string_view kMarker = U"Local game hosted on port";
constexpr uint64_t kTailWindow = 65536;
constexpr uint32_t kLowestLogPort = 1024;
constexpr auto kLogProbeTimeout = 1s + 200ms;
constexpr auto kSocketProbeTimeout = 800ms;

}  // namespace

std::string write_varint(uint32_t value) {
  std::string out;
  for (;;) {
    auto byte = static_cast<unsigned char>(value & 0x7F);
    if (value > 127) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
    if (value < 128) return out;
    value >>= 7;
  }
}

std::string status_request(uint16_t port) {
  std::string body;
  body += write_varint(0);    // packet id: handshake
  body += write_varint(767);  // protocol version
  const std::string address = "127.0.0.1";
  body += write_varint(static_cast<uint32_t>(address.size()));
  body += address;
  body.push_back(static_cast<char>(port >> 8));
  body.push_back(static_cast<char>(port & 0xFF));
  body += write_varint(1);  // next state: status
  std::string request = write_varint(static_cast<uint32_t>(body.size())) + body;
  request += write_varint(1);  // length of the status request
  request += write_varint(0);  // packet id: status request
  return request;
}

bool probe_game(uint16_t port, std::chrono::nanoseconds timeout) {
  auto stream = platform::tcp_connect(platform::loopback_v4(port), timeout);
  if (!stream) return false;
  (void)stream->set_timeouts(std::chrono::ceil<std::chrono::milliseconds>(timeout));
  (void)stream->send_all(status_request(port));  // the read decides
  std::array<unsigned char, 64> buffer{};
  return stream->receive_once(buffer.data(), buffer.size()) >= 3;
}

std::vector<std::filesystem::path> launcher_log_paths(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> paths;
  for (const char* launcher : {"", "PCL", "HMCL", "CraftTool", "PrismLauncher"}) {
    std::filesystem::path game = *launcher ? root / launcher / ".minecraft" : root / ".minecraft";
    paths.push_back(game / "logs" / "latest.log");
  }
  return paths;
}

std::optional<uint16_t> port_from_log(std::string_view tail_bytes) {
  std::u32string text = decode_utf8_lossy(tail_bytes);
  std::optional<uint16_t> port;
  for (size_t at = text.find(kMarker); at != std::u32string::npos; at = text.find(kMarker, at)) {
    at += kMarker.size();
    size_t i = at;
    while (i < text.size() && is_white_space(text[i])) ++i;
    uint32_t value = 0;
    size_t digits = 0;
    bool overflow = false;
    for (; i < text.size() && text[i] >= U'0' && text[i] <= U'9'; ++i, ++digits) {
      value = value * 10 + (text[i] - U'0');
      if (value > 65535) overflow = true, value = 65536;  // stays above the limit
    }
    if (digits == 0 || overflow || value < kLowestLogPort) continue;
    port = static_cast<uint16_t>(value);
  }
  return port;
}

std::optional<uint16_t> scan_launcher_logs() {
  auto root = platform::launcher_data_root();
  if (!root) return std::nullopt;
  std::optional<std::pair<uint16_t, int64_t>> best;
  for (const auto& log : launcher_log_paths(platform::path_from_utf8(*root))) {
    auto tail = platform::read_file_tail(log, kTailWindow);
    if (!tail) continue;
    auto port = port_from_log(*tail);
    if (!port) continue;
    auto written = platform::last_write_time(log);
    if (!written) continue;
    if (best && *written < best->second) continue;  // equal times: the later file wins
    best = {{*port, *written}};
  }
  if (!best) return std::nullopt;
  return best->first;
}

DiscoverySources system_discovery_sources() {
  return {scan_launcher_logs, platform::java_process_ids, platform::listening_ports_of, probe_game};
}

std::optional<uint16_t> find_lan_port(const DiscoverySources& sources) {
  if (auto logged = sources.scan_logs(); logged && sources.probe(*logged, kLogProbeTimeout)) return logged;
  std::set<uint32_t> java = sources.java_process_ids();
  if (!java.empty()) {
    for (uint16_t port : sources.listening_ports_of(java))  // a std::set: ascending
      if (sources.probe(port, kSocketProbeTimeout)) return port;
  }
  return sources.scan_logs();
}

std::optional<uint16_t> find_lan_port() { return find_lan_port(system_discovery_sources()); }

}  // namespace qm
