#include "mc-core/client_files.h"

#include <toml++/toml.h>

#include <array>

#include "mc-core/platform/file.h"

namespace qm {
namespace {

constexpr std::string_view kTemplateEscape = "{{\"{{\"}}";
constexpr size_t kMaxProblemText = 300;

// Also removes a carriage return, so lines that end in CR LF read like those that end in LF.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// frpc renders the whole file as a Go template before it reads the TOML; the leftmost "{{"
// always opens an action. Only the escape action that outputs "{{" is ours.
Result<std::string> render_template_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // At the last byte the comparison sees one character only, so it is unequal and the byte is
    // copied.
    if (text.compare(i, 2, "{{") != 0) {
      out.push_back(text[i++]);
      continue;
    }
    // For example a{{"{{"}}b becomes a{{b. The output is not scanned again, so the braces it
    // contains do not open an action.
    if (text.compare(i, kTemplateEscape.size(), kTemplateEscape) != 0)
      return Error{"frpc.toml holds a template action this program never writes"};
    out += "{{";
    i += kTemplateEscape.size();
  }
  return out;
}

// toml++ 3.3 (Debian 12's) misreads a character beyond ASCII outside strings and comments: it
// reaches code it marks as unreachable, or fails an assertion. TOML allows such a character in
// strings and comments alone, as it allows '~' there alone: the text with '~' in place of every
// byte beyond ASCII is read first, and only one that reads so is read as it is.
std::string with_ascii_stand_ins(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) >= 0x80) c = '~';
  return out;
}

Result<toml::table> parse_toml(const std::string& text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    return Error{"frpc.toml line " + std::to_string(e.source().begin.line) + ": " + std::string(e.description())};
  }
}

// A key as frpc reads it: "auth.token" is the key token of the table auth.
toml::node_view<const toml::node> value_at(const toml::table& table, std::string_view dotted) {
  return toml::node_view<const toml::node>(table).at_path(dotted);
}

Result<std::string> string_at(const toml::table& table, std::string_view key) {
  toml::node_view<const toml::node> node = value_at(table, key);
  if (!node) return Error{"frpc.toml has no " + std::string(key)};
  std::optional<std::string> value = node.value_exact<std::string>();
  if (!value) return Error{"frpc.toml's " + std::string(key) + " is not a string"};
  return *value;
}

Result<uint16_t> port_at(const toml::table& table, std::string_view key) {
  toml::node_view<const toml::node> node = value_at(table, key);
  if (!node) return Error{"frpc.toml has no " + std::string(key)};
  std::optional<int64_t> value = node.value_exact<int64_t>();
  if (!value || *value < 0 || *value > 65535) return Error{"frpc.toml's " + std::string(key) + " is not a port number"};
  return static_cast<uint16_t>(*value);
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool is_hex_run_id(std::string_view s) {
  if (s.size() < 8 || s.size() > 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// frpc's line without "2026-01-02 03:04:05.678 [W] [client/service.go:323] [runid] ".
std::string_view message_of(std::string_view line) {
  line = trim(line);
  // Tests characters only, so a date and a time both pass, with dashes or slashes.
  auto looks_like_clock = [](std::string_view word) {
    if (word.empty()) return false;
    for (char c : word)
      if (!((c >= '0' && c <= '9') || c == '-' || c == ':' || c == '.' || c == '/')) return false;
    return true;
  };
  // At most two words go, the date and the time, so a message that itself starts with a number
  // loses no more than that.
  for (int word = 0; word < 2; ++word) {
    size_t space = line.find(' ');
    if (space == std::string_view::npos || !looks_like_clock(line.substr(0, space))) break;
    line = trim(line.substr(space + 1));
  }
  // Stops at the first bracket that is not a level, a source position or a run id. A proxy name
  // such as [minecraft] therefore stays in the message.
  while (line.size() > 2 && line.front() == '[') {
    size_t close = line.find(']');
    if (close == std::string_view::npos) break;
    std::string_view inside = line.substr(1, close - 1);
    bool level = inside.size() == 1;
    bool source = contains(inside, ".go:");
    if (!level && !source && !is_hex_run_id(inside)) break;
    line = trim(line.substr(close + 1));
  }
  return line;
}

// At most kMaxProblemText bytes, never cutting a UTF-8 sequence.
std::string bounded(std::string_view text) {
  if (text.size() <= kMaxProblemText) return std::string(text);
  // text[cut] is the first byte left out. If it continues a sequence, the cut moves back to where
  // that sequence starts: a two-byte character at 299 and 300 gives a cut at 299.
  size_t cut = kMaxProblemText;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

// The first match decides, and a reason that matches nothing is unknown; the bounded message still
// carries its text.
ProblemKind start_error_kind(std::string_view reason) {
  if (contains(reason, "port already used")) return ProblemKind::port_in_use;
  if (contains(reason, "port not allowed")) return ProblemKind::port_not_allowed;
  if (contains(reason, "port unavailable") || contains(reason, "no available port"))
    return ProblemKind::port_unavailable;
  if (contains(reason, "already exists")) return ProblemKind::proxy_exists;
  return ProblemKind::unknown;
}

ProblemKind login_error_kind(std::string_view reason) {
  // Tested before the network words, so a refused token keeps its kind even if the reason also
  // contains one of them.
  if (contains(reason, "token in login doesn't match")) return ProblemKind::token_refused;
  static constexpr std::array<std::string_view, 13> kNetwork = {"dial tcp",
                                                                "connection refused",
                                                                "i/o timeout",
                                                                "no such host",
                                                                "network is unreachable",
                                                                "host is unreachable",
                                                                "connection reset",
                                                                "EOF",
                                                                "session shutdown",
                                                                "broken pipe",
                                                                "timeout",
                                                                "tls:",
                                                                "lookup "};
  for (std::string_view n : kNetwork)
    if (contains(reason, n)) return ProblemKind::server_unreachable;
  return ProblemKind::unknown;
}

}  // namespace

TunnelSettings tunnel_settings_of(const AppConfig& c) { return {c.server, c.server_port, c.token, c.remote_port}; }

Result<ClientFileSettings> parse_client_config(std::string_view text) {
  Result<std::string> rendered = render_template_escapes(text);
  if (!rendered) return rendered.error();
  if (Result<toml::table> stand_in = parse_toml(with_ascii_stand_ins(*rendered)); !stand_in) return stand_in.error();
  Result<toml::table> parsed = parse_toml(*rendered);
  if (!parsed) return parsed.error();
  const toml::table& file = *parsed;
  const toml::array* proxies = file["proxies"].as_array();
  if (!proxies || proxies->size() != 1 || !proxies->front().is_table())
    return Error{"frpc.toml does not hold exactly one proxy"};
  const toml::table& proxy = *proxies->front().as_table();

  Result<std::string> server = string_at(file, "serverAddr");
  if (!server) return server.error();
  Result<uint16_t> server_port = port_at(file, "serverPort");
  if (!server_port) return server_port.error();
  Result<std::string> token = string_at(file, "auth.token");
  if (!token) return token.error();
  Result<uint16_t> local_port = port_at(proxy, "localPort");
  if (!local_port) return local_port.error();
  Result<uint16_t> remote_port = port_at(proxy, "remotePort");
  if (!remote_port) return remote_port.error();
  return ClientFileSettings{{*server, *server_port, *token, *remote_port}, *local_port};
}

std::string_view problem_kind_name(ProblemKind kind) {
  switch (kind) {
    case ProblemKind::token_refused:
      return "token_refused";
    case ProblemKind::server_unreachable:
      return "server_unreachable";
    case ProblemKind::port_in_use:
      return "port_in_use";
    case ProblemKind::port_not_allowed:
      return "port_not_allowed";
    case ProblemKind::port_unavailable:
      return "port_unavailable";
    case ProblemKind::proxy_exists:
      return "proxy_exists";
    case ProblemKind::unknown:
      // Leaves the switch so that unknown and a value outside the enum share the final return.
      break;
  }
  return "unknown";
}

// Each telling line overwrites the one before, so a success after an error clears it, and the
// other way round. Other lines change nothing, and last stays empty if there was no telling line.
LogVerdict classify_client_log(std::string_view text) {
  LogVerdict verdict;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    std::string_view message = message_of(line);
    if (contains(message, "start proxy success")) {
      verdict.saw_success = true;
      // Sets last to hold an empty problem, which means "the latest news is good" and differs from
      // having no news.
      verdict.last.emplace(std::nullopt);
      continue;
    }
    constexpr std::string_view kStartError = "start error: ", kLoginError = "connect to server error: ";
    // The kind comes from the text after the marker, while the whole message is kept for display.
    // "start error: port already used" gives port_in_use.
    if (size_t at = message.find(kStartError); at != std::string_view::npos) {
      verdict.last.emplace(ClientProblem{start_error_kind(message.substr(at + kStartError.size())), bounded(message)});
    } else if (size_t at2 = message.find(kLoginError); at2 != std::string_view::npos) {
      verdict.last.emplace(ClientProblem{login_error_kind(message.substr(at2 + kLoginError.size())), bounded(message)});
    }
  }
  return verdict;
}

// Asks for zero bytes, since only the size is wanted. A log that cannot be read gives 0, so a
// later read starts at its beginning.
uint64_t client_log_end(const std::filesystem::path& log) {
  Result<platform::FileRange> r = platform::read_file_range(log, 0, 0);
  return r ? r->size : 0;
}

// The caller keeps offset between calls; it moves only past text that was returned or deliberately
// dropped. A failed first read leaves it alone, so the next call tries again.
std::string read_new_log_lines(const std::filesystem::path& log, uint64_t& offset, uint64_t max_bytes) {
  Result<platform::FileRange> r = platform::read_file_range(log, offset, max_bytes);
  if (!r) return "";
  bool skipped = false;
  // A size below the offset cannot come from appending, so reading starts over at 0. This test
  // also keeps the subtraction in the next branch from wrapping around.
  if (r->size < offset) {  // a new file in the old one's place
    offset = 0;
    r = platform::read_file_range(log, 0, max_bytes);
  } else if (r->size - offset > max_bytes) {  // far behind: the newest lines tell the state
    // With offset 1000, size 10000 and a limit of 4096, reading resumes at 5904.
    offset = r->size - max_bytes;
    skipped = true;
    r = platform::read_file_range(log, offset, max_bytes);
  }
  if (!r) return "";
  std::string& data = r->data;
  size_t begin = 0;
  // The jump may land inside a line, so everything up to the first newline is dropped; half a
  // message could be misjudged.
  if (skipped) {
    size_t first = data.find('\n');
    begin = first == std::string::npos ? data.size() : first + 1;
  }
  size_t last = data.rfind('\n');
  // No complete line yet: only the dropped start is passed over, and the unfinished line is read
  // again next time. Without a jump begin is 0 and offset stays.
  if (last == std::string::npos || last + 1 <= begin) {
    offset += begin;
    return "";
  }
  // Stops after the last newline. From offset 10, the data "ab", newline, "cd" returns the first
  // line and moves offset to 13, where "cd" begins.
  offset += last + 1;
  return data.substr(begin, last + 1 - begin);
}

}  // namespace qm
