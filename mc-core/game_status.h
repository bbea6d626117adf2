// The Minecraft status exchange: the request, reading the server's reply, and telling whether
// two replies come from the same world.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mc-core/platform/net.h"

namespace qm {

// Minecraft's VarInt: 7 bits a byte, least significant group first.
std::string write_varint(uint32_t value);
inline constexpr size_t kLongestVarint = 5;
struct VarintRead {
  enum { ok, short_input, invalid } state;
  uint32_t value = 0;
  size_t size = 0;
};
// The VarInt at `at`: its value and its size, or that the bytes end first or hold none.
VarintRead read_varint(std::string_view bytes, size_t at);

// The handshake asking for the status state, as a client that reaches the server under
// `host`:`port` sends it, followed by the status request.
std::string status_request(std::string_view host, uint16_t port);

// What a server says about itself in its status reply.
struct GameStatus {
  nlohmann::json document;  // the whole reply, an object
  std::string description;  // its text, formatting codes ("§a") left out
  std::string version_name;
  std::optional<int64_t> protocol;
  std::optional<int64_t> players_online;
  std::optional<int64_t> players_max;
  std::vector<std::string> sample_names;  // at most kMaxSampleNames, formatting codes left out
  std::string favicon;                    // checked_png_favicon of the icon sent: a PNG's address, or empty
};

// A vanilla server lists at most 12 players in its sample; names beyond that are not kept.
inline constexpr size_t kMaxSampleNames = 12;

// Base64 with its padding (RFC 4648, no line breaks, no other characters); nothing when the
// text is anything else.
std::optional<std::string> decode_base64(std::string_view text);

// The game's own icons are 64 × 64; a larger one is not kept.
inline constexpr uint32_t kMaxIconSide = 64;

// The icon as "data:image/png;base64,…" when it is one: that prefix, then base64 (the line
// breaks that old servers put in it left out, as the game itself does) of bytes that begin with
// PNG's signature and its header chunk (IHDR), whose width and height are each 1 to
// kMaxIconSide. Empty for anything else, so that no other kind of address or data, and no
// picture that would take the browser's memory, reaches the page.
std::string checked_png_favicon(std::string_view favicon);

// The world as the page shows it: {"motd", "version", "online", "max", "players", "favicon"};
// counts the server left out are 0, a missing icon is null.
nlohmann::ordered_json world_json(const GameStatus& status);

// A vanilla server caps the reply's text at 32767 UTF-16 units, at most about 96 KiB of UTF-8;
// nothing longer is read.
inline constexpr size_t kMaxStatusReply = 128 * 1024;
// Nesting beyond this is refused before the JSON reader builds anything.
inline constexpr int kMaxStatusDepth = 64;

enum class ReplyProgress { need_more, complete, invalid };
// Whether the bytes received so far hold a whole reply packet, judged by its length prefix: a
// prefix longer than five bytes, zero or beyond kMaxStatusReply is invalid at once, and so is a
// packet whose first bytes are not id 0 and a text length that fills it.
ReplyProgress reply_progress(std::string_view bytes);

// The status response at the start of `bytes`: a length-prefixed packet with id 0 whose body is
// one VarInt-prefixed text, that text JSON (nested at most kMaxStatusDepth deep) and an object
// holding a `version` or a `description` object. Anything else gives nothing. Never throws.
std::optional<GameStatus> parse_status_reply(std::string_view bytes);

// True when two replies describe the same world: the same version, description, icon and
// player limit. The players online and their sample are left out, since they change from one
// request to the next.
bool same_world(const GameStatus& a, const GameStatus& b);

struct StatusAnswer {
  GameStatus status;
  std::chrono::nanoseconds round_trip;  // from sending the request to the whole reply
};

// One status exchange as a friend's game makes it, and how it went: the connection failed, the
// peer said nothing in time, it closed without a word, it said something that is no status
// response (another service's banner), or it answered with a status.
struct StatusExchange {
  enum class Outcome { not_connected, silent, closed, not_status, answered };
  Outcome outcome = Outcome::not_connected;
  std::optional<Error> connect_error;  // not_connected: why
  std::string first_bytes;             // not_status: the start of what came, at most kKeptFirstBytes
  std::optional<StatusAnswer> answer;
};
inline constexpr size_t kKeptFirstBytes = 256;

// Connects to `address` within `timeout`, sends the status request naming `host`:`port` and
// reads the reply; sending and reading together take at most `timeout` again, in as many reads
// as the reply needs.
StatusExchange exchange_status(const platform::SocketAddress& address, std::string_view host, uint16_t port,
                               std::chrono::nanoseconds timeout);

// exchange_status's answer: nothing unless the reply is a status response.
std::optional<StatusAnswer> query_game_status(const platform::SocketAddress& address, std::string_view host,
                                              uint16_t port, std::chrono::nanoseconds timeout);

}  // namespace qm
