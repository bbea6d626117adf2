#include "mc-core/detect.h"

#include <algorithm>
#include <cstring>

#include "mc-core/platform/env.h"
#include "mc-core/platform/file.h"
#include "mc-core/platform/net.h"
#include "mc-core/platform/proctable.h"
#include "mc-core/base/unicode.h"

#include <utf8.h>

namespace qm {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kEnglishMarker = "Local game hosted on port";
constexpr std::string_view kChineseMarker = "本地游戏已在端口";
constexpr std::string_view kChineseEnd = "上开启";
constexpr std::string_view kServingMarker = "Started serving on ";
constexpr std::string_view kInfoLevel = "/INFO";
constexpr std::string_view kServerThread = "Server thread";
constexpr std::string_view kStoppingServer = "Stopping server";
constexpr std::string_view kGameDirOption = "--gameDir";
constexpr uint64_t kTailWindow = 65536;
constexpr uint32_t kLowestLogPort = 1024;
constexpr auto kLogProbeTimeout = 1s + 200ms;
constexpr auto kSocketProbeTimeout = 800ms;
constexpr auto kAcceptTimeout = 200ms;  // loopback: a port nobody listens on refuses at once

// Moves past Unicode white space. Works on the raw bytes: lossy decoding never folds an ASCII
// byte into a replaced sequence, so ASCII markers and digits stand in the same places, and an
// invalid sequence (U+FFFD) ends the white space.
size_t skip_white_space(std::string_view text, size_t at) {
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
  return at;
}

// ASCII digits at `at` (65536 stands for any larger number); `at` moves past them.
std::optional<uint32_t> digits_at(std::string_view text, size_t& at) {
  uint32_t value = 0;
  size_t digits = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits)
    value = std::min<uint32_t>(value * 10 + static_cast<uint32_t>(text[at] - '0'), 65536);
  if (digits == 0) return std::nullopt;
  return value;
}

// Digits, or digits between "[" and "]" as newer versions write a copyable port.
std::optional<uint32_t> port_at(std::string_view text, size_t& at) {
  const bool bracketed = at < text.size() && text[at] == '[';
  if (bracketed) ++at;
  auto value = digits_at(text, at);
  if (!value) return std::nullopt;
  if (bracketed) {
    if (at >= text.size() || text[at] != ']') return std::nullopt;
    ++at;
  }
  return value;
}

bool blank_from(std::string_view text, size_t at) { return skip_white_space(text, at) == text.size(); }

struct LogLine {
  std::string_view thread;   // "Render thread"
  std::string_view message;  // what follows the header's ": "
};

// The header is one or more bracketed groups, a space between each, then ": "; one group
// names the thread and the level ("[Render thread/INFO]"). The header ends at the first "]: ",
// so a message can never supply one.
std::optional<LogLine> split_log_line(std::string_view line) {
  std::optional<std::string_view> thread;
  size_t at = 0;
  for (;;) {
    if (at >= line.size() || line[at] != '[') return std::nullopt;
    size_t close = line.find(']', at);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view group = line.substr(at + 1, close - at - 1);
    if (!thread && group.ends_with(kInfoLevel)) thread = group.substr(0, group.size() - kInfoLevel.size());
    at = close + 1;
    if (line.substr(at, 2) == ": ") {
      if (!thread) return std::nullopt;
      return LogLine{*thread, line.substr(at + 2)};
    }
    if (at >= line.size() || line[at] != ' ') return std::nullopt;
    ++at;
  }
}

// The port of a message that is the game's own, from its first byte to the end.
std::optional<uint32_t> port_of_message(const LogLine& line) {
  std::string_view m = line.message;
  if (m.starts_with(kServingMarker)) {
    size_t at = skip_white_space(m, kServingMarker.size());
    auto port = digits_at(m, at);
    return port && blank_from(m, at) ? port : std::nullopt;
  }
  // The integrated server logs the players' chat on its own thread, and never the chat window.
  if (line.thread == kServerThread) return std::nullopt;
  if (m.starts_with("[System] [CHAT] "))
    m.remove_prefix(16);
  else if (m.starts_with("[CHAT] "))
    m.remove_prefix(7);
  else
    return std::nullopt;
  // A player's chat reads "<Steve> …" or "[Steve] …" here: it never starts with a marker.
  if (m.starts_with(kEnglishMarker)) {
    size_t at = skip_white_space(m, kEnglishMarker.size());
    auto port = port_at(m, at);
    return port && blank_from(m, at) ? port : std::nullopt;
  }
  if (m.starts_with(kChineseMarker)) {
    size_t at = skip_white_space(m, kChineseMarker.size());
    auto port = port_at(m, at);
    if (!port) return std::nullopt;
    at = skip_white_space(m, at);
    if (m.substr(at, kChineseEnd.size()) != kChineseEnd) return std::nullopt;
    return blank_from(m, at + kChineseEnd.size()) ? port : std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<GameStatus> local_game_status(uint16_t port, std::chrono::nanoseconds timeout) {
  auto answer = query_game_status(platform::loopback_v4(port), "127.0.0.1", port, timeout);
  if (!answer) return std::nullopt;
  return std::move(answer->status);
}

bool probe_game(uint16_t port, std::chrono::nanoseconds timeout) {
  return local_game_status(port, timeout).has_value();
}

std::vector<std::filesystem::path> launcher_log_paths(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> paths;
  for (const char* launcher : {"", "PCL", "HMCL", "CraftTool", "PrismLauncher"}) {
    std::filesystem::path game = *launcher ? root / launcher / ".minecraft" : root / ".minecraft";
    paths.push_back(game / "logs" / "latest.log");
  }
  return paths;
}

namespace {

std::optional<uint16_t> accepted_port(const LogLine& parts) {
  auto port = port_of_message(parts);
  if (!port || *port > 65535 || *port < kLowestLogPort) return std::nullopt;
  return static_cast<uint16_t>(*port);
}

// The server's own message is the whole text: a player's chat there reads "[CHAT] <Steve> …".
bool is_stopping(const LogLine& parts) {
  return parts.thread == kServerThread && parts.message.starts_with(kStoppingServer) &&
         blank_from(parts.message, kStoppingServer.size());
}

std::optional<LogLine> split_line(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return split_log_line(line);
}

}  // namespace

std::optional<uint16_t> port_from_log_line(std::string_view line) {
  auto parts = split_line(line);
  return parts ? accepted_port(*parts) : std::nullopt;
}

bool closes_world(std::string_view line) {
  auto parts = split_line(line);
  return parts && is_stopping(*parts);
}

namespace {

// Every line of the game's own that opens or closes a world holds one of these, right after a
// space ("]: Started", "[CHAT] Local", "[CHAT] 本"); most lines of a log hold none, and are never
// split. A space before one of the markers' first bytes is rare in a log ("[Server thread" has
// "[" before its "S"), so the raw bytes are filtered by that pair, 64 positions at a time with
// vector compares, and only the few positions that pass are compared with the markers.
constexpr std::string_view kWorldMarkers[] = {kEnglishMarker, kChineseMarker, kServingMarker, kStoppingServer};
static_assert(kStoppingServer[0] == kServingMarker[0]);

// Vectors of 16 bytes need nothing beyond the baseline of every 64-bit processor; where the
// processor has 32-byte compares (AVX2), the same search runs on those.
// The helpers below are always inlined: no call passes a 32-byte vector, so the compilers' note
// on how such calls pass one outside AVX code does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"
using Bytes16 = unsigned char __attribute__((vector_size(16)));
using Bytes32 = unsigned char __attribute__((vector_size(32)));
constexpr size_t kBlock = 64;

template <class Bytes>
[[gnu::always_inline]] inline Bytes load(const char* at) {
  Bytes v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

// The bytes a candidate is told by, each in every lane, made once for a whole search.
template <class Bytes>
struct MarkerStarts {
  Bytes space = ' ' - Bytes{};
  Bytes first[3];
  MarkerStarts() {
    const std::string_view markers[] = {kEnglishMarker, kChineseMarker, kServingMarker};
    for (size_t i = 0; i < 3; ++i) first[i] = static_cast<unsigned char>(markers[i][0]) - Bytes{};
  }
};

// 0xFF where a space stands before a marker's first byte, for the positions from `at` on.
template <class Bytes>
[[gnu::always_inline]] inline Bytes candidates(const MarkerStarts<Bytes>& m, const char* at) {
  Bytes before = load<Bytes>(at - 1), first = load<Bytes>(at);
  return reinterpret_cast<Bytes>((before == m.space) &
                                 ((first == m.first[0]) | (first == m.first[1]) | (first == m.first[2])));
}

// The bytes of `mask` (each 0 or 0xFF) as bits, the first position lowest.
template <class Bytes>
[[gnu::always_inline]] inline uint64_t bits_of(Bytes mask) {
  uint64_t bits = 0;
#if defined(__x86_64__)
  using Chars16 = char __attribute__((vector_size(16)));
  for (size_t i = 0; i < sizeof(Bytes) / 16; ++i) {  // SSE2's byte mask: on every 64-bit x86
    Chars16 part;
    std::memcpy(&part, reinterpret_cast<const char*>(&mask) + 16 * i, sizeof part);
    bits |= static_cast<uint64_t>(static_cast<uint32_t>(__builtin_ia32_pmovmskb128(part))) << (16 * i);
  }
#else
  uint64_t words[sizeof(Bytes) / 8];
  Bytes tops = mask & 0x80;
  std::memcpy(words, &tops, sizeof words);
  for (size_t i = 0; i < std::size(words); ++i)  // each top bit moved to its byte's place in the top byte
    bits |= ((words[i] * 0x0002040810204081ull) >> 56) << (8 * i);
#endif
  return bits;
}

bool is_candidate(std::string_view text, size_t at) {
  const char first = text[at];
  return text[at - 1] == ' ' &&
         (first == kEnglishMarker[0] || first == kChineseMarker[0] || first == kServingMarker[0]);
}

[[gnu::always_inline]] inline bool marker_at(std::string_view text, size_t at) {
  if (at + 1 >= text.size()) return false;
  // The second byte first: a call to compare the whole marker costs more than the filter.
  for (std::string_view marker : kWorldMarkers)
    if (marker[0] == text[at] && marker[1] == text[at + 1] && text.substr(at).starts_with(marker)) return true;
  return false;
}

// Where the last marker before `end` stands (never at 0: a space comes first). The search goes
// from the end back: the last line of the game's own is the one that counts.
template <class Bytes>
[[gnu::always_inline]] inline size_t last_marker_by(std::string_view text, size_t end) {
  constexpr size_t kWidth = sizeof(Bytes), kParts = kBlock / kWidth;
  const MarkerStarts<Bytes> m;
  for (; end > kBlock; end -= kBlock) {
    const size_t at = end - kBlock;
    uint64_t bits = 0;
#pragma GCC unroll 4
    for (size_t part = 0; part < kParts; ++part)
      bits |= bits_of(candidates(m, text.data() + at + part * kWidth)) << (part * kWidth);
    for (; bits != 0; bits &= ~(uint64_t{1} << (63 - __builtin_clzll(bits)))) {
      size_t found = at + static_cast<size_t>(63 - __builtin_clzll(bits));
      if (marker_at(text, found)) return found;
    }
  }
  while (end > 1)
    if (--end, is_candidate(text, end) && marker_at(text, end)) return end;
  return std::string_view::npos;
}

size_t last_marker_16(std::string_view text, size_t end) { return last_marker_by<Bytes16>(text, end); }

#if defined(__x86_64__)
[[gnu::target("avx2")]] size_t last_marker_32(std::string_view text, size_t end) {
  return last_marker_by<Bytes32>(text, end);
}

size_t last_marker(std::string_view text, size_t end) {
  static const bool wide = __builtin_cpu_supports("avx2");
  return wide ? last_marker_32(text, end) : last_marker_16(text, end);
}
#else
size_t last_marker(std::string_view text, size_t end) { return last_marker_16(text, end); }
#endif

std::optional<WorldLine> world_line_of(std::string_view line) {
  auto parts = split_line(line);
  if (!parts) return std::nullopt;
  if (auto named = accepted_port(*parts)) return WorldLine{named};
  if (is_stopping(*parts)) return WorldLine{std::nullopt};
  return std::nullopt;
}

}  // namespace

std::optional<WorldLine> last_world_line(std::string_view tail_bytes) {
  // The raw bytes are searched from the end back; a line is split only where a marker was
  // found, and once however many it holds; the first that is the game's own is the last one.
  constexpr size_t kNone = std::string_view::npos;
  for (size_t at = last_marker(tail_bytes, tail_bytes.size()); at != kNone;) {
    size_t begin = tail_bytes.rfind('\n', at);
    begin = begin == kNone ? 0 : begin + 1;
    size_t end = tail_bytes.find('\n', at);
    if (auto said = world_line_of(tail_bytes.substr(begin, end == kNone ? kNone : end - begin))) return said;
    if (begin == 0) break;
    at = last_marker(tail_bytes, begin);
  }
  return std::nullopt;
}

std::optional<uint16_t> port_from_log(std::string_view tail_bytes) {
  std::optional<WorldLine> last = last_world_line(tail_bytes);
  return last ? last->port : std::nullopt;
}

namespace {

struct LoggedWorld {
  std::optional<WorldLine> line;
  int64_t written = 0;  // the log's last write time
};

// `buffer` is the caller's, for as many logs as it reads in a row; never a thread_local, whose
// end deadlocks threads on Windows (mc-core/platform/thread.h).
std::optional<LoggedWorld> read_logged_world(const std::filesystem::path& log, std::vector<char>& buffer) {
  // One byte more than the window tells whether its first line starts inside it; a line cut
  // by the window's start is left out, since its visible rest could be anything.
  auto tail = platform::read_file_tail_into(log, kTailWindow + 1, buffer);
  if (!tail || tail->missing) return std::nullopt;
  std::string_view window = tail->bytes;
  if (window.size() > kTailWindow) {
    size_t first_end = window.find('\n');
    window.remove_prefix(first_end == std::string_view::npos ? window.size() : first_end + 1);
  }
  return LoggedWorld{last_world_line(window), tail->write_time};
}

}  // namespace

std::optional<WorldLine> read_last_world_line(const std::filesystem::path& log) {
  std::vector<char> buffer;
  std::optional<LoggedWorld> logged = read_logged_world(log, buffer);
  return logged ? logged->line : std::nullopt;
}

std::optional<std::filesystem::path> game_dir_of(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::optional<std::string_view> value;
    if (args[i] == kGameDirOption && i + 1 < args.size())
      value = args[i + 1];
    else if (args[i].starts_with(kGameDirOption) && args[i].size() > kGameDirOption.size() &&
             args[i][kGameDirOption.size()] == '=')
      value = std::string_view(args[i]).substr(kGameDirOption.size() + 1);
    if (!value) continue;
    std::filesystem::path folder = platform::path_from_utf8(std::string(*value));
    if (!folder.is_absolute()) return std::nullopt;
    return folder.lexically_normal();
  }
  return std::nullopt;
}

std::vector<std::filesystem::path> launcher_log_paths() {
  auto root = platform::launcher_data_root();
  return root ? launcher_log_paths(platform::path_from_utf8(*root)) : std::vector<std::filesystem::path>();
}

std::vector<std::filesystem::path> game_log_paths() {
  std::vector<std::filesystem::path> logs = launcher_log_paths();
  for (const std::vector<std::string>& args : platform::own_java_command_lines()) {
    auto folder = game_dir_of(args);
    if (!folder) continue;
    std::filesystem::path log = *folder / "logs" / "latest.log";
    if (std::find(logs.begin(), logs.end(), log) == logs.end()) logs.push_back(std::move(log));
  }
  return logs;
}

std::optional<uint16_t> scan_launcher_logs(const std::vector<std::filesystem::path>& logs) {
  std::optional<std::pair<uint16_t, int64_t>> best;
  std::vector<char> buffer;
  for (const auto& log : logs) {
    std::optional<LoggedWorld> logged = read_logged_world(log, buffer);
    if (!logged || !logged->line || !logged->line->port) continue;
    if (best && logged->written < best->second) continue;  // equal times: the later file wins
    best = {{*logged->line->port, logged->written}};
  }
  if (!best) return std::nullopt;
  return best->first;
}

std::optional<uint16_t> scan_launcher_logs() {
  auto root = platform::launcher_data_root();
  if (!root) return std::nullopt;
  return scan_launcher_logs(launcher_log_paths(platform::path_from_utf8(*root)));
}

bool held_by_player(uint16_t port) {
  platform::PortHolder holder = platform::listening_port_holder(port);
  return holder == platform::PortHolder::this_account || holder == platform::PortHolder::unknown;
}

DiscoverySources system_discovery_sources(std::function<std::vector<std::filesystem::path>()> logs) {
  auto accepts = [](uint16_t port) { return platform::tcp_connect(platform::loopback_v4(port), kAcceptTimeout).ok(); };
  std::function<std::optional<uint16_t>()> scan_logs = [] { return scan_launcher_logs(); };
  if (logs) scan_logs = [logs = std::move(logs)] { return scan_launcher_logs(logs()); };
  return {scan_logs,     platform::java_process_ids, platform::listening_ports_of, local_game_status, accepts,
          held_by_player};
}

namespace {

// A port counts once a world answers there and its listener is the player's own, asked after
// the answer (a port taken over before the probe is then seen in its new hands).
bool confirmed(const DiscoverySources& sources, uint16_t port, std::chrono::nanoseconds timeout) {
  if (!sources.probe(port, timeout)) return false;
  return !sources.held_by_player || sources.held_by_player(port);
}

}  // namespace

std::optional<FoundLanPort> find_lan_port_with_source(const DiscoverySources& sources) {
  if (auto logged = sources.scan_logs(); logged && confirmed(sources, *logged, kLogProbeTimeout))
    return FoundLanPort{*logged, LanPortSource::launcher_log};
  std::set<uint32_t> java = sources.java_process_ids();
  if (!java.empty()) {
    for (uint16_t port : sources.listening_ports_of(java))  // a std::set: ascending
      if (confirmed(sources, port, kSocketProbeTimeout)) return FoundLanPort{port, LanPortSource::java_socket};
  }
  return std::nullopt;  // a port that nothing confirms is no world
}

std::optional<uint16_t> find_lan_port(const DiscoverySources& sources) {
  std::optional<FoundLanPort> found = find_lan_port_with_source(sources);
  if (!found) return std::nullopt;
  return found->port;
}

std::optional<uint16_t> find_lan_port() { return find_lan_port(system_discovery_sources()); }

std::optional<uint16_t> find_lan_port(const DiscoverySources& sources, std::optional<ConfirmedWorld>& last,
                                      std::chrono::steady_clock::time_point now) {
  DiscoverySources remembering = sources;
  remembering.probe = [&](uint16_t port, std::chrono::nanoseconds timeout) -> std::optional<GameStatus> {
    const bool vouched = last && last->port == port && now - last->at < kConfirmationHolds;
    if (vouched && sources.accepts && sources.accepts(port))  // the owner is asked next
      return last->status ? last->status : GameStatus{};
    std::optional<GameStatus> answer = sources.probe(port, timeout);
    if (!answer) {
      if (last && last->port == port) last.reset();
      return std::nullopt;
    }
    last = ConfirmedWorld{port, now, answer};
    return answer;
  };
  return find_lan_port(remembering);
}

}  // namespace qm
