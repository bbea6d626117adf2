/*
 * Reads back two files of the tunnel client: its configuration and its log. The configuration goes
 * through the template step first, then line by line into raw values, and only the needed keys are
 * decoded at the end; whatever the reader cannot be sure of is an error, not a guess. For the log,
 * a caller keeps an offset, fetches the complete new lines from there and has them classified, and
 * the last telling line decides the verdict.
 */
#include "client_files.h"

#include <array>
#include <map>

#include "platform/file.h"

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

// Expects a valid code point; basic_string rules out surrogates and values above 0x10FFFF before
// the call. U+00E9 takes the second branch: 0xC0 | 3 gives C3 and 0x80 | 0x29 gives A9.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The caller passes 4 or 8 digits, which fit 32 bits; more would overflow silently.
std::optional<uint32_t> hex_value(std::string_view digits) {
  uint32_t v = 0;
  for (char c : digits) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return v;
}

// A TOML basic string that makes up the whole value (a comment may follow it).
Result<std::string> basic_string(std::string_view value) {
  if (value.empty() || value.front() != '"') return Error{"not a quoted string"};
  std::string out;
  size_t i = 1;
  // Every escape leaves i on its last character, and the loop's increment then steps past it.
  for (;; ++i) {
    if (i >= value.size()) return Error{"an unterminated string"};
    auto c = static_cast<unsigned char>(value[i]);
    if (c == '"') break;
    if ((c < 0x20 && c != '\t') || c == 0x7F) return Error{"a control character in a string"};
    if (c != '\\') {
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (++i >= value.size()) return Error{"an unterminated string"};
    switch (value[i]) {
      case 'b':
        out += '\b';
        break;
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'f':
        out += '\f';
        break;
      case 'r':
        out += '\r';
        break;
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case 'u':
      case 'U': {
        size_t n = value[i] == 'u' ? 4 : 8;
        std::optional<uint32_t> cp = i + n < value.size() ? hex_value(value.substr(i + 1, n)) : std::nullopt;
        if (!cp || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return Error{"a bad unicode escape"};
        append_utf8(out, *cp);
        i += n;
        break;
      }
      default:
        return Error{"an unknown escape"};
    }
  }
  // This also refuses a multi-line string: in """abc the second quote closes an empty string and
  // the third is text after it.
  std::string_view rest = trim(value.substr(i + 1));
  if (!rest.empty() && rest.front() != '#') return Error{"text after a string"};
  return out;
}

Result<uint16_t> port_value(std::string_view value) {
  size_t hash = value.find('#');
  if (hash != std::string_view::npos) value = trim(value.substr(0, hash));
  // At most five digits keep the sum below 100000, so it cannot overflow before the range check.
  // "0" passes, but "08080" does not, as TOML integers have no leading zeros.
  if (value.empty() || value.size() > 5 || (value.size() > 1 && value.front() == '0'))
    return Error{"not a port number"};
  uint32_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return Error{"not a port number"};
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  if (n > 65535) return Error{"not a port number"};
  return static_cast<uint16_t>(n);
}

// A value on one line that TOML reads as a line: a basic or literal string, a decimal integer or
// a boolean, then at most a comment. Anything else (a multi-line string, an array, an inline
// table) may go on over later lines, whose text TOML then reads as part of the value while a
// reader of lines would take it for keys of its own.
bool one_line_value(std::string_view value) {
  if (value.starts_with('"')) return basic_string(value).ok();  // it checks what follows too
  std::string_view rest;
  if (value.starts_with('\'')) {
    // Three quotes open a literal that may run over several lines; without this test it would look
    // like an empty literal with text after it.
    if (value.starts_with("'''")) return false;
    size_t close = value.find('\'', 1);
    if (close == std::string_view::npos) return false;
    for (char ch : value.substr(1, close - 1)) {
      auto c = static_cast<unsigned char>(ch);
      if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    rest = value.substr(close + 1);
  } else {
    // The word ends at a space, a tab or a comment. Only its characters are checked here, because
    // port_value judges the ports strictly later; 1.5 already fails on its dot.
    std::string_view word = value.substr(0, value.find_first_of(" \t#"));
    const bool number = !word.empty() && word.find_first_not_of("0123456789+-_") == std::string_view::npos;
    if (!number && word != "true" && word != "false") return false;
    rest = value.substr(word.size());
  }
  rest = trim(rest);
  return rest.empty() || rest.front() == '#';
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

// Collects raw values per section and decodes them only after the last line, so keys may come in
// any order within their section. The first problem found ends the parse.
Result<ClientFileSettings> parse_client_config(std::string_view text) {
  // Rendering must come first, as in frpc: a token containing "{{" is stored in its escaped form
  // and would otherwise be read back with the escape in it.
  Result<std::string> rendered = render_template_escapes(text);
  if (!rendered) return rendered.error();
  enum class Section { top, proxy, other } section = Section::top;
  int proxies = 0;
  // The values stay as written, with quotes and comments. std::less<> allows a lookup by a C
  // string without building a std::string.
  std::map<std::string, std::string, std::less<>> top, proxy;
  std::string_view rest = *rendered;
  for (int number = 1; !rest.empty(); ++number) {
    size_t nl = rest.find('\n');
    std::string_view line = trim(rest.substr(0, nl));
    // Without a further newline the rest becomes empty, which ends the loop after this line.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    auto bad = [&](const std::string& why) { return Error{"frpc.toml line " + std::to_string(number) + ": " + why}; };
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      std::string_view header = trim(line.substr(0, line.find('#')));
      if (header == "[[proxies]]") {
        section = Section::proxy;
        if (++proxies > 1) return bad("more than one proxy");
      } else if (header.starts_with("[[")) {
        return bad("a list of tables this program never writes");  // "[[ proxies ]]" is one more proxy
      } else {
        // Keys of other tables must not land in top, where a serverPort of theirs could be taken
        // for the real one.
        section = Section::other;
      }
      continue;
    }
    // The first equals sign divides the line, so a token may contain more of them.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return bad("no key and value");
    std::string key(trim(line.substr(0, eq)));
    std::string_view value = trim(line.substr(eq + 1));
    // Checked before keys of other sections are skipped, because a multi-line value there could
    // hide lines that look like headers or keys of ours.
    if (!one_line_value(value)) return bad("the value of " + key + " is not a one-line value");
    auto& table = section == Section::proxy ? proxy : top;
    if (section == Section::other) continue;
    // emplace keeps the first value and reports a second one, so a repeated key is an error
    // instead of a silent choice.
    if (!table.emplace(key, std::string(value)).second) return bad("the key " + key + " is repeated");
  }
  auto text_of = [](auto& table, const char* key) -> Result<std::string> {
    auto it = table.find(key);
    if (it == table.end()) return Error{std::string("frpc.toml has no ") + key};
    Result<std::string> s = basic_string(it->second);
    if (!s) return Error{std::string("frpc.toml's ") + key + ": " + s.error().message};
    return s;
  };
  auto port_of = [](auto& table, const char* key) -> Result<uint16_t> {
    auto it = table.find(key);
    if (it == table.end()) return Error{std::string("frpc.toml has no ") + key};
    Result<uint16_t> p = port_value(it->second);
    if (!p) return Error{std::string("frpc.toml's ") + key + ": " + p.error().message};
    return p;
  };
  // The order of these lookups decides which missing or bad key is reported when there are
  // several.
  Result<std::string> server = text_of(top, "serverAddr");
  if (!server) return server.error();
  Result<uint16_t> server_port = port_of(top, "serverPort");
  if (!server_port) return server_port.error();
  Result<std::string> token = text_of(top, "auth.token");
  if (!token) return token.error();
  // Both tunnel ports are looked up in the proxy table alone, so a file without [[proxies]] fails
  // here with "has no localPort".
  Result<uint16_t> local_port = port_of(proxy, "localPort");
  if (!local_port) return local_port.error();
  Result<uint16_t> remote_port = port_of(proxy, "remotePort");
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
