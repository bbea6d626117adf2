#include "mc-core/platform/command_line.h"

namespace qm::platform {

std::string windows_command_line(const std::string& program, const std::vector<std::string>& args) {
  auto quote = [](const std::string& arg) {
    bool quoted = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
    std::string out = quoted ? "\"" : "";
    size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      // Backslashes before a quote are doubled, and the quote gets one of its own.
      out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
      backslashes = 0;
      out.push_back(c);
    }
    if (!quoted) return out.append(backslashes, '\\');
    return out.append(backslashes * 2, '\\') + "\"";  // doubled before the closing quote
  };
  std::string line = quote(program);
  for (const std::string& a : args) line += " " + quote(a);
  return line;
}

}  // namespace qm::platform
