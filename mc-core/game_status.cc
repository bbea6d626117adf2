/*
 * Asks a Minecraft server for its status over TCP and turns the reply into a GameStatus with
 * cleaned text and a checked icon. exchange_status drives the work: it sends status_request,
 * appends each read to one string and lets reply_progress say whether to read on. Only a complete
 * packet goes to parse_status_reply, which limits the nesting before it builds the JSON document
 * and leaves fields empty where a value has an unexpected type. world_json and same_world then
 * work on the finished status. The functions share no mutable state.
 */
#include "mc-core/game_status.h"

#include <algorithm>
#include <climits>

namespace qm {

// Each byte adds its low 7 bits at shift 7 * i, and a clear high bit ends the number: AC 02 gives
// 0x2C + (2 << 7) = 300, size 2. short_input can still become ok when more bytes arrive; invalid
// cannot, so a caller reading a stream may give up on it.
VarintRead read_varint(std::string_view bytes, size_t at) {
  uint64_t value = 0;
  for (size_t i = 0; i < kLongestVarint; ++i) {
    if (at + i >= bytes.size()) return {VarintRead::short_input};
    auto byte = static_cast<unsigned char>(bytes[at + i]);
    value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      // Five groups carry 35 bits. FF FF FF FF 0F is exactly UINT32_MAX, while a last byte of 10
      // goes past it; the 64-bit sum keeps that bit so it can be refused.
      if (value > UINT32_MAX) return {VarintRead::invalid};
      return {VarintRead::ok, static_cast<uint32_t>(value), i + 1};
    }
  }
  return {VarintRead::invalid};
}

namespace {

using nlohmann::json;

constexpr uint32_t kProtocolVersion = 767;

// Counts nesting while the reader checks the text, and stops it past the limit, so that no
// document deeper than that is ever built.
struct DepthCheck {
  int depth = 0;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool string(json::string_t&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool key(json::string_t&) { return true; }
  // Returning false makes sax_parse stop and fail. Objects and arrays share one count, so the 65th
  // open container of either kind is refused.
  bool start_object(std::size_t) { return ++depth <= kMaxStatusDepth; }
  bool end_object() { return --depth, true; }
  bool start_array(std::size_t) { return ++depth <= kMaxStatusDepth; }
  bool end_array() { return --depth, true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

// The unsigned test comes first because is_number_integer is true for unsigned values too, and one
// above INT64_MAX would turn negative. Fractions, strings and null give nothing.
std::optional<int64_t> integer_of(const json& value) {
  if (value.is_number_unsigned()) {
    auto u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  return std::nullopt;
}

// The pointer refers into `object`, so it must not outlive it. A value that is no object gives
// null just like a missing key, so callers need not test first.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string string_member(const json& object, const char* key) {
  const json* value = member(object, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// A text component: a string, a list of components, or an object with "text" and "extra".
void append_text(const json& component, std::string& out) {
  if (component.is_string()) {
    out += component.get_ref<const std::string&>();
  } else if (component.is_array()) {
    // The recursion is bounded, because parse_status_reply has already refused nesting beyond
    // kMaxStatusDepth.
    for (const json& part : component) append_text(part, out);
  } else if (component.is_object()) {
    // A component's own text comes before its extras: {"text":"A ","extra":["B",{"text":"C"}]}
    // gives "A BC".
    out += string_member(component, "text");
    if (const json* extra = member(component, "extra")) append_text(*extra, out);
  }
}

// "§" and the code that follows it only colour the text.
std::string without_formatting_codes(const std::string& text) {
  // The mark in UTF-8. A byte comparison cannot match inside another character of valid UTF-8,
  // since C2 is never a continuation byte.
  const std::string mark = "\xC2\xA7";
  std::string out;
  for (size_t at = 0; at < text.size();) {
    if (text.compare(at, mark.size(), mark) != 0) {
      out.push_back(text[at++]);
      continue;
    }
    // A mark at the very end is dropped alone; otherwise the whole next character goes with it, so
    // that no stray continuation bytes are left in the output.
    at += mark.size();
    if (at < text.size()) {  // one code point: its lead byte and its continuation bytes
      ++at;
      while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    }
  }
  return out;
}

constexpr std::string_view kPngAddressPrefix = "data:image/png;base64,";
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1A\n";

// The value of one base64 digit, or -1.
int base64_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool same_member(const json& a, const json& b, const char* key) {
  const json* x = member(a, key);
  const json* y = member(b, key);
  // At least one pointer is null here, so they are equal only when both members are missing.
  if (!x || !y) return x == y;
  return *x == *y;
}

}  // namespace

// The inverse of read_varint: 767 gives FF 05. The test comes after the push, so 0 still gives one
// byte.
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

// Makes two packets in one string. The body is built first because its byte count, packet id
// included, has to stand in front of it.
std::string status_request(std::string_view host, uint16_t port) {
  std::string body;
  body += write_varint(0);  // packet id: handshake
  body += write_varint(kProtocolVersion);
  body += write_varint(static_cast<uint32_t>(host.size()));
  body += host;
  // The port goes most significant byte first, unlike the VarInts: 25565 is sent as 63 DD.
  body.push_back(static_cast<char>(port >> 8));
  body.push_back(static_cast<char>(port & 0xFF));
  body += write_varint(1);  // next state: status
  std::string request = write_varint(static_cast<uint32_t>(body.size())) + body;
  request += write_varint(1);  // length of the status request
  request += write_varint(0);  // packet id: status request
  return request;
}

// Works on everything received so far and keeps no state between calls, so any beginning of a good
// reply, even an empty one, must give need_more.
ReplyProgress reply_progress(std::string_view bytes) {
  VarintRead length = read_varint(bytes, 0);
  if (length.state == VarintRead::short_input) return ReplyProgress::need_more;
  if (length.state == VarintRead::invalid || length.value == 0 || length.value > kMaxStatusReply)
    return ReplyProgress::invalid;
  // The packet's first bytes are judged as they come: another service's banner ("SSH-2.0-…",
  // "220 …") reads as a plausible length, but never goes on with packet id 0 and a text that
  // fills the packet, so it is refused at once instead of waiting out the time-out.
  std::string_view packet = bytes.substr(length.size, length.value);
  if (!packet.empty() && packet[0] != 0) return ReplyProgress::invalid;
  if (packet.size() > 1) {
    VarintRead text_length = read_varint(packet, 1);
    // The id takes one byte, so a packet of 102 bytes with a one-byte text length must announce
    // 102 - 1 - 1 = 100. A text length still cut short is left for the next call.
    if (text_length.state == VarintRead::invalid ||
        (text_length.state == VarintRead::ok && text_length.value != length.value - 1 - text_length.size))
      return ReplyProgress::invalid;
  }
  // The prefix was read from these bytes, so the subtraction cannot wrap. Bytes after the packet
  // do not stop it from being complete.
  return bytes.size() - length.size >= length.value ? ReplyProgress::complete : ReplyProgress::need_more;
}

std::optional<GameStatus> parse_status_reply(std::string_view bytes) {
  if (reply_progress(bytes) != ReplyProgress::complete) return std::nullopt;
  // The state needs no second test: complete means that the prefix was read and the whole packet
  // is present.
  VarintRead length = read_varint(bytes, 0);
  std::string_view packet = bytes.substr(length.size, length.value);
  VarintRead id = read_varint(packet, 0);
  if (id.state != VarintRead::ok || id.value != 0) return std::nullopt;
  VarintRead text_length = read_varint(packet, id.size);
  if (text_length.state != VarintRead::ok) return std::nullopt;
  std::string_view text = packet.substr(id.size + text_length.size);
  if (text.size() != text_length.value) return std::nullopt;  // the text fills the packet exactly

  DepthCheck check;
  // This pass has to come first: it builds no document, so text that is too deep or is not JSON is
  // refused before json::parse allocates anything for it.
  if (!json::sax_parse(text.begin(), text.end(), &check)) return std::nullopt;
  json document = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) return std::nullopt;
  const json* version = member(document, "version");
  const json* description = member(document, "description");
  const bool has_version = version && version->is_object();
  // A description that is a plain string is enough only beside a version object.
  if (!has_version && !(description && description->is_object())) return std::nullopt;

  GameStatus status;
  if (description) {
    std::string text_of_description;
    append_text(*description, text_of_description);
    // The codes are removed after the parts are joined, so a mark that ends one component still
    // takes the character that begins the next.
    status.description = without_formatting_codes(text_of_description);
  }
  if (has_version) {
    status.version_name = string_member(*version, "name");
    if (const json* protocol = member(*version, "protocol")) status.protocol = integer_of(*protocol);
  }
  if (const json* players = member(document, "players")) {
    if (const json* online = member(*players, "online")) status.players_online = integer_of(*online);
    if (const json* max = member(*players, "max")) status.players_max = integer_of(*max);
    // Entries without a string name are passed over and use up none of the kMaxSampleNames places.
    if (const json* sample = member(*players, "sample"); sample && sample->is_array())
      for (const json& player : *sample)
        if (const json* name = member(player, "name");
            name && name->is_string() && status.sample_names.size() < kMaxSampleNames)
          status.sample_names.push_back(without_formatting_codes(name->get<std::string>()));
  }
  status.favicon = checked_png_favicon(string_member(document, "favicon"));
  // Moved last, because the lookups above read from `document` and its pointers lead into it.
  status.document = std::move(document);
  return status;
}

std::optional<std::string> decode_base64(std::string_view text) {
  // OpenSSL's decoder is not at hand on every system the core is built for, and it takes
  // white space and a missing pad silently; this one takes exactly the padded alphabet.
  if (text.size() % 4 != 0) return std::nullopt;
  // At most two pads are counted. A third '=' stays among the digits, where base64_digit refuses
  // it. Empty text passes and decodes to an empty string.
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t bits = 0;
  for (size_t i = 0; i < text.size() - pad; ++i) {
    int digit = base64_digit(text[i]);
    if (digit < 0) return std::nullopt;
    // Four digits of 6 bits fill 24 bits, which are three bytes: "TWFu" is 19, 22, 5, 46 and gives
    // "Man".
    bits = bits << 6 | static_cast<uint32_t>(digit);
    if (i % 4 == 3) {
      out.push_back(static_cast<char>(bits >> 16));
      out.push_back(static_cast<char>(bits >> 8 & 0xFF));
      out.push_back(static_cast<char>(bits & 0xFF));
      // Cleared so that after the loop `bits` holds only the digits of an unfinished last group.
      bits = 0;
    }
  }
  if (pad == 2) {  // two digits left: one byte, and the last digit's low four bits unused
    // "TQ==" leaves 0x4D0, whose top eight bits are 'M'. "TR==" would give the same byte, so its
    // nonzero spare bits are refused.
    if (bits & 0x0F) return std::nullopt;
    out.push_back(static_cast<char>(bits >> 4));
  } else if (pad == 1) {  // three digits left: two bytes
    // Three digits are 18 bits, two of them spare: "TWE=" gives "Ma".
    if (bits & 0x03) return std::nullopt;
    out.push_back(static_cast<char>(bits >> 10));
    out.push_back(static_cast<char>(bits >> 2 & 0xFF));
  }
  return out;
}

namespace {

// PNG's first chunk is always IHDR, its 13 bytes the width and height first (4 bytes each, most
// significant first): its length, its type, then those.
std::optional<std::pair<uint32_t, uint32_t>> png_size(std::string_view bytes) {
  // The length is given because the literal begins with NUL bytes, where a string_view made from
  // the bare literal would end.
  constexpr std::string_view kIhdrStart = std::string_view("\0\0\0\x0DIHDR", 8);
  // substr throws when its start lies past the end, so the start is held to the size.
  std::string_view rest = bytes.substr(std::min(bytes.size(), kPngSignature.size()));
  if (!rest.starts_with(kIhdrStart) || rest.size() < kIhdrStart.size() + 8) return std::nullopt;
  // The cast to unsigned char matters: where char is signed, a byte from 80 up would otherwise
  // spread ones over the higher bits.
  auto be32 = [](std::string_view b) {
    uint32_t v = 0;
    for (char c : b.substr(0, 4)) v = v << 8 | static_cast<unsigned char>(c);
    return v;
  };
  rest.remove_prefix(kIhdrStart.size());
  return std::pair{be32(rest), be32(rest.substr(4))};
}

}  // namespace

std::string checked_png_favicon(std::string_view favicon) {
  if (!favicon.starts_with(kPngAddressPrefix)) return {};
  std::string digits;
  digits.reserve(favicon.size() - kPngAddressPrefix.size());
  for (char c : favicon.substr(kPngAddressPrefix.size()))
    if (c != '\n' && c != '\r') digits.push_back(c);
  std::optional<std::string> bytes = decode_base64(digits);
  if (!bytes || !bytes->starts_with(kPngSignature)) return {};
  // The browser decodes the whole picture: a small reply can name a huge one.
  auto size = png_size(*bytes);
  // The size is judged from the header alone, so nothing is decompressed here.
  if (!size || size->first == 0 || size->second == 0 || size->first > kMaxIconSide || size->second > kMaxIconSide)
    return {};
  // Put together from the filtered digits and not copied from the input, so the address holds no
  // line breaks.
  return std::string(kPngAddressPrefix) + digits;
}

nlohmann::ordered_json world_json(const GameStatus& status) {
  // A missing count and a negative one both become 0.
  auto count = [](const std::optional<int64_t>& n) { return n && *n > 0 ? *n : 0; };
  nlohmann::ordered_json j;
  j["motd"] = status.description;
  // parse_status_reply keeps version_name as sent, so its codes are removed here; the description
  // and the sample names were cleaned there.
  j["version"] = without_formatting_codes(status.version_name);
  j["online"] = count(status.players_online);
  j["max"] = count(status.players_max);
  j["players"] = status.sample_names;
  j["favicon"] = status.favicon.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(status.favicon);
  return j;
}

// The first three members are compared as sent, so a change of formatting codes alone makes a
// different world. The limits are compared as read, so two replies without a usable one agree.
bool same_world(const GameStatus& a, const GameStatus& b) {
  return same_member(a.document, b.document, "version") && same_member(a.document, b.document, "description") &&
         same_member(a.document, b.document, "favicon") && a.players_max == b.players_max;
}

StatusExchange exchange_status(const platform::SocketAddress& address, std::string_view host, uint16_t port,
                               std::chrono::nanoseconds timeout) {
  using std::chrono::steady_clock;
  using Outcome = StatusExchange::Outcome;
  StatusExchange out;
  auto stream = platform::tcp_connect(address, timeout);
  if (!stream) {
    // The outcome keeps its initial value, not_connected.
    out.connect_error = stream.error();
    return out;
  }
  // Taken after connecting, so neither the deadline nor the round trip counts the time the
  // connection took.
  const auto sent = steady_clock::now();
  const auto deadline = sent + timeout;
  (void)stream->set_timeouts(std::chrono::ceil<std::chrono::milliseconds>(timeout));
  (void)stream->send_all(status_request(host, port));  // a failed write shows in the read
  std::string reply;
  unsigned char chunk[16384];
  // The outcome passed in holds only if nothing arrived. Once there are bytes it becomes
  // not_status, even for a good reply cut off halfway, and their start is kept.
  auto ended = [&](Outcome silent_or_closed) {
    if (reply.empty()) {
      out.outcome = silent_or_closed;
    } else {
      out.outcome = Outcome::not_status;
      out.first_bytes = reply.substr(0, kKeptFirstBytes);
    }
    return out;
  };
  for (;;) {
    // Asked before each read, so a finished reply is never followed by a read that waits for more.
    ReplyProgress progress = reply_progress(reply);
    if (progress == ReplyProgress::complete) break;
    if (progress == ReplyProgress::invalid) return ended(Outcome::not_status);
    // Each read waits only for what is left of the whole time-out.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
    // Rounded up, a remainder of 0.3 ms still allows a read of 1 ms; only a spent time-out ends
    // here.
    if (left.count() <= 0) return ended(Outcome::silent);
    (void)stream->set_timeouts(left);
    // Never 0 here: need_more means that the reply is still shorter than the longest prefix plus
    // the largest packet.
    size_t room = kMaxStatusReply + kLongestVarint - reply.size();
    long got = stream->receive_once(chunk, std::min(sizeof chunk, room));
    if (got < 0) return ended(Outcome::silent);
    if (got == 0) return ended(Outcome::closed);
    reply.append(reinterpret_cast<const char*>(chunk), static_cast<size_t>(got));
  }
  // Taken before parsing, so the round trip leaves out the work of reading the JSON.
  const auto received = steady_clock::now();
  std::optional<GameStatus> status = parse_status_reply(reply);
  // A packet can be complete and still fail, for instance when its text is not JSON.
  if (!status) return ended(Outcome::not_status);
  out.outcome = Outcome::answered;
  out.answer = StatusAnswer{std::move(*status), received - sent};
  return out;
}

std::optional<StatusAnswer> query_game_status(const platform::SocketAddress& address, std::string_view host,
                                              uint16_t port, std::chrono::nanoseconds timeout) {
  // `answer` is set only with the outcome answered, so all other outcomes become nothing.
  return exchange_status(address, host, port, timeout).answer;
}

}  // namespace qm
