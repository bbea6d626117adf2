// The text rules for the output of Windows' tasklist and netstat, on any bytes (localised, cut
// or garbled output), and the command line given to a Windows child. The input is the tasklist
// text, a NUL byte, then the netstat text.
#include <algorithm>

#include "tests/fuzz/fuzz_check.h"
#include "mc-core/platform/command_line.h"
#include "mc-core/platform/windows_tables.h"

namespace {

// How a Windows program's C runtime splits its command line (the rules of CommandLineToArgvW
// for the arguments after the program): the inverse of windows_command_line's quoting.
std::vector<std::string> split_command_line(std::string_view line) {
  std::vector<std::string> args;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') ++backslashes, ++i;
      if (i < line.size() && line[i] == '"') {
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2) {
          arg.push_back('"');
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg.push_back('"');  // "" inside quotes: a literal quote
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(backslashes, '\\');
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg.push_back(line[i++]);
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz_bytes(data, size);
  const size_t cut = input.find('\0');
  const std::string_view tasklist = input.substr(0, cut);
  const std::string_view netstat = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);

  std::set<uint32_t> java;
  for (const char* image : qm::kJavaImageNames)
    for (uint32_t id : qm::parse_process_list(tasklist, image)) java.insert(id);
  for (uint16_t port : qm::parse_socket_table(netstat, java)) (void)port;
  // Every process named in the table owns the sockets: the rules see every listening row.
  std::vector<uint16_t> all = qm::parse_socket_table(netstat, {0, 4, 1234, 4294967295u});
  (void)all;

  for (const std::string& line : qm::output_lines(input))
    QM_FUZZ_CHECK(line.find('\n') == std::string::npos, "a line holds a line feed");

  // Decimal fields: exactly what strtoul would read from plain digits within the width.
  if (auto value = qm::parse_decimal_u32(tasklist)) {
    std::string_view digits = tasklist.substr(tasklist.starts_with('+') ? 1 : 0);
    QM_FUZZ_CHECK(
        !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }),
        "a decimal field with more than digits was read");
    QM_FUZZ_CHECK(std::strtoull(std::string(digits).c_str(), nullptr, 10) == *value, "a decimal field read wrongly");
  }

  // The pieces of the netstat text as the arguments of a child (NUL bytes cannot be passed).
  std::vector<std::string> args;
  for (std::string_view rest = netstat; !rest.empty();) {
    size_t bar = rest.find('|');
    args.emplace_back(rest.substr(0, bar));
    rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
  }
  if (std::none_of(args.begin(), args.end(), [](const std::string& a) { return a.find('\0') != std::string::npos; })) {
    std::string line = qm::platform::windows_command_line("frpc.exe", args);
    std::vector<std::string> back = split_command_line(line);
    QM_FUZZ_CHECK(!back.empty() && back[0] == "frpc.exe", "the program is not the first word");
    back.erase(back.begin());
    QM_FUZZ_CHECK(back == args, "a Windows child would receive other arguments than those given");
  }
  return 0;
}
