/*
 * Probes whether a Minecraft world checks accounts and turns that, with the world's status, into
 * Chinese advice lines for friends. The probe sends a handshake and login start in one go, gathers
 * the reply, and reads a verdict from the id of its first packet. What it cannot settle becomes a
 * reason in the player's language, which the notes later quote. Building the request, reading the
 * answer and composing the notes touch no socket; nothing is kept between calls.
 */
#include "mc-core/friend_side.h"

#include <algorithm>

namespace qm {
namespace {

using Verdict = AccountCheck::Verdict;

constexpr uint32_t kLoginState = 2;
// The server's login packets.
constexpr uint32_t kDisconnect = 0x00, kEncryptionRequest = 0x01;
constexpr size_t kLongestFirstPacket = 64 * 1024;  // an encryption request holds a key of about 162 bytes

// The length prefix counts bytes, not characters, so UTF-8 text passes through unchanged.
std::string mc_string(std::string_view text) {
  return write_varint(static_cast<uint32_t>(text.size())) + std::string(text);
}

std::string packet(const std::string& body) { return write_varint(static_cast<uint32_t>(body.size())) + body; }

// Sizes are compared first because std::equal reads as many characters of b as a has. The casts
// matter: std::tolower is undefined for a negative char.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string probe_name(const std::vector<std::string>& players, uint64_t seed) {
  // The modulo leaves at most 7 digits, so with the 9-character prefix a name has 10 to 16
  // characters and stays within the game's limit. If seed 9999999 gives a taken name, the next try
  // wraps round to "qm_probe_0".
  for (uint64_t n = seed;; ++n) {
    std::string name = "qm_probe_" + std::to_string(n % 10'000'000);
    if (std::none_of(players.begin(), players.end(), [&](const std::string& p) { return same_name(p, name); }))
      return name;
  }
}

std::string login_start_request(std::string_view host, uint16_t port, int64_t protocol, std::string_view name,
                                std::string_view uuid16) {
  std::string handshake = write_varint(0) + write_varint(static_cast<uint32_t>(protocol)) + mc_string(host);
  // The port goes high byte first: 25565 is sent as 0x63, 0xDD.
  handshake.push_back(static_cast<char>(port >> 8));
  handshake.push_back(static_cast<char>(port & 0xFF));
  handshake += write_varint(kLoginState);
  // substr cuts a longer id but does not pad a shorter one, so the caller must pass 16 bytes for
  // the packet to be well formed.
  const std::string start = write_varint(0) + mc_string(name) + std::string(uuid16.substr(0, 16));
  return packet(handshake) + packet(start);
}

std::optional<AccountCheck> read_login_answer(std::string_view bytes) {
  const VarintRead length = read_varint(bytes, 0);
  if (length.state == VarintRead::short_input) return std::nullopt;
  // This comes before the wait for the full packet, so a huge claimed length ends the probe at
  // once instead of letting the buffer grow towards it.
  if (length.state == VarintRead::invalid || length.value == 0 || length.value > kLongestFirstPacket)
    return AccountCheck{Verdict::cannot_tell, "世界的回答无法识别"};
  if (bytes.size() < length.size + length.value) return std::nullopt;
  // The id is read from this packet's bytes alone. The packet is complete by now, so an id that
  // runs past its end is a bad answer, not a reason to wait for more.
  const VarintRead id = read_varint(bytes.substr(length.size, length.value), 0);
  if (id.state != VarintRead::ok) return AccountCheck{Verdict::cannot_tell, "世界的回答无法识别"};
  if (id.value == kEncryptionRequest) return AccountCheck{Verdict::checks, ""};
  if (id.value == kDisconnect) return AccountCheck{Verdict::cannot_tell, "世界拒绝了试探的登录（可能开了白名单）"};
  return AccountCheck{Verdict::does_not_check, ""};
}

AccountCheck probe_account_check(const platform::SocketAddress& address, std::string_view host, uint16_t port,
                                 const GameStatus& status, std::chrono::nanoseconds timeout) {
  if (!status.protocol || *status.protocol < kFirstProtocolWithLoginAcknowledged)
    return {Verdict::cannot_tell, "这个世界的版本早于 1.20.2，不进入世界就看不出"};
  auto stream = platform::tcp_connect(address, timeout);
  if (!stream) return {Verdict::cannot_tell, "连不上这个世界"};
  // Set after connecting, so a slow connection does not use up the time for the answer.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const uint64_t seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  const std::string uuid(16, '\x51');  // the name's own: a world that checks no accounts makes its own from the name
  (void)stream->send_all(
      login_start_request(host, port, *status.protocol, probe_name(status.sample_names, seed), uuid));
  std::string got;
  unsigned char chunk[4096];
  // The connection closes here whatever came: a login that was not acknowledged enters no world.
  for (;;) {
    // Parses from the start of everything received so far, so an answer split over several reads
    // is pieced together.
    if (std::optional<AccountCheck> told = read_login_answer(got)) return *told;
    // Rounding up turns a remaining 0.3 ms into 1 ms, so the wait reaches zero only once the
    // deadline has passed.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    (void)stream->set_timeouts(left);
    const long n = stream->receive_once(chunk, sizeof chunk);
    if (n <= 0) break;
    got.append(reinterpret_cast<const char*>(chunk), static_cast<size_t>(n));
  }
  return {Verdict::cannot_tell, "这个世界没有回答试探的登录"};
}

std::optional<size_t> listed_mods(const GameStatus& status) {
  const nlohmann::json& d = status.document;
  auto count = [](const nlohmann::json& parent, const char* key) -> std::optional<size_t> {
    if (!parent.is_object()) return std::nullopt;
    auto it = parent.find(key);
    // An empty list counts as no list, so a result is never 0 and an empty forgeData.mods still
    // lets modinfo be tried.
    if (it == parent.end() || !it->is_array() || it->empty()) return std::nullopt;
    return it->size();
  };
  if (auto forge = d.find("forgeData"); forge != d.end())
    if (auto n = count(*forge, "mods")) return n;
  if (auto info = d.find("modinfo"); info != d.end())
    if (auto n = count(*info, "modList")) return n;
  return std::nullopt;
}

std::vector<std::string> friend_notes(const GameStatus& status, const std::optional<AccountCheck>& accounts,
                                      const std::string& server) {
  std::vector<std::string> notes;
  const std::string version = world_json(status)["version"].get<std::string>();
  notes.push_back("用 Minecraft Java 版 " + version + "，在「多人游戏」→「添加服务器」里填上面的地址");
  if (std::optional<size_t> mods = listed_mods(status))
    notes.push_back("这个世界装了 " + std::to_string(*mods) + " 个模组：朋友要装同样的模组（和同样的版本）才能进来");
  // Without a probe result, the notes say nothing about accounts.
  if (accounts) {
    switch (accounts->verdict) {
      case Verdict::checks:
        notes.push_back("这个世界开启了正版验证：朋友要用正版账号登录，用离线启动器会看到「无法验证用户名」而进不来");
        break;
      case Verdict::does_not_check:
        notes.push_back("这个世界不验证正版账号：朋友用正版或离线启动器都能进来");
        break;
      case Verdict::cannot_tell:
        notes.push_back("看不出这个世界是否开启正版验证（" + accounts->why +
                        "）：朋友如果看到「无法验证用户名」，就要用正版账号登录");
        break;
    }
  }
  // Only the address's scope matters, hence port 0. A server setting that is not an IP literal
  // adds no note.
  if (std::optional<platform::SocketAddress> literal = platform::parse_ip_literal(server, 0)) {
    const platform::AddressScope scope = platform::address_scope(*literal);
    if (scope == platform::AddressScope::loopback)
      notes.push_back("服务器地址 " + server + " 是本机地址：只适合在这台电脑上试，互联网上的朋友用不了");
    else if (scope == platform::AddressScope::private_network)
      notes.push_back("服务器地址 " + server + " 是内网地址：只有同一个网络里的人能用，互联网上的朋友用不了");
  }
  return notes;
}

}  // namespace qm
