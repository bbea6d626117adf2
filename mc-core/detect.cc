#include "detect.h"

#include <algorithm>
#include <array>

#include "platform/env.h"
#include "platform/file.h"
#include "platform/net.h"
#include "platform/proctable.h"
#include "unicode.h"

#include <utf8.h>

namespace qm {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kMarker = "Local game hosted on port";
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

// The text after a marker: white space skipped, then ASCII digits. Works on the raw bytes:
// lossy decoding never folds an ASCII byte into a replaced sequence, so the ASCII marker and
// digits stand in the same places, and an invalid sequence (U+FFFD) ends the white space.
std::optional<uint32_t> number_after(std::string_view text, size_t at) {
  while (at < text.size()) {
    auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      if (!is_white_space(byte)) break;
      ++at;
      continue;
    }
    const char* it = text.data() + at;
    utf8::uint32_t c = 0;
    if (utf8::internal::validate_next(it, text.data() + text.size(), c) != utf8::internal::UTF8_OK ||
        !is_white_space(c))
      break;
    at = static_cast<size_t>(it - text.data());
  }
  uint32_t value = 0;
  size_t digits = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits)
    value = std::min<uint32_t>(value * 10 + static_cast<uint32_t>(text[at] - '0'), 65536);  // 65536: overflow
  if (digits == 0) return std::nullopt;
  return value;
}

std::optional<uint16_t> port_from_log(std::string_view tail_bytes) {
  std::optional<uint16_t> port;
  for (size_t at = tail_bytes.find(kMarker); at != std::string_view::npos; at = tail_bytes.find(kMarker, at)) {
    at += kMarker.size();
    auto value = number_after(tail_bytes, at);
    if (!value || *value > 65535 || *value < kLowestLogPort) continue;
    port = static_cast<uint16_t>(*value);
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
