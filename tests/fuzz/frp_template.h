// frpc renders the whole of frpc.toml as a Go text/template before it parses the TOML. The
// fuzz targets of the file render it first, as frpc does, for the one kind of action a literal
// value may hold: {{"..."}} (or {{`...`}}), which outputs its string.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace {

// Go's text/template on text whose actions are all string constants; nothing when any other
// action (which frpc would execute, or refuse) appears.
inline std::optional<std::string> render_string_actions(std::string_view text) {
  std::string out;
  size_t at = 0;
  for (size_t open; (open = text.find("{{", at)) != std::string_view::npos;) {
    out.append(text.substr(at, open - at));
    size_t i = open + 2;
    if (i >= text.size()) return std::nullopt;
    char quote = text[i];
    if (quote != '"' && quote != '`') return std::nullopt;
    ++i;
    std::string value;
    for (;; ++i) {
      if (i >= text.size() || (quote == '"' && text[i] == '\n')) return std::nullopt;
      if (text[i] == quote) break;
      if (quote == '"' && text[i] == '\\') {
        if (++i >= text.size()) return std::nullopt;
        switch (text[i]) {
          case '\\':
            value += '\\';
            break;
          case '"':
            value += '"';
            break;
          case 'n':
            value += '\n';
            break;
          case 't':
            value += '\t';
            break;
          default:
            return std::nullopt;  // the other escapes are not needed for a literal value
        }
        continue;
      }
      value += text[i];
    }
    if (text.substr(i + 1, 2) != "}}") return std::nullopt;
    out += value;
    at = i + 3;
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace
