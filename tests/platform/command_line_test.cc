#include "mc-core/platform/command_line.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

// The line that a Windows child is given; Processes.ArgumentsArriveExactly shows on Windows that
// the child's runtime splits it back into the same arguments.
TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string line;
  };
  const std::vector<Case> cases = {
      // The tunnel client in a profile folder with a space, its configuration in one without.
      {"C:\\Users\\a b\\quillmarsh-mc\\frpc.exe",
       {"-c", "C:\\Users\\ab\\quillmarsh-mc\\frpc.toml"},
       "\"C:\\Users\\a b\\quillmarsh-mc\\frpc.exe\" -c C:\\Users\\ab\\quillmarsh-mc\\frpc.toml"},
      {"C:\\a b\\frpc.exe", {"-c", "C:\\a b\\frpc.toml"}, "\"C:\\a b\\frpc.exe\" -c \"C:\\a b\\frpc.toml\""},
      {"x", {"-c", "C:\\a\tb\\frpc.toml"}, "x -c \"C:\\a\tb\\frpc.toml\""},
      // Empty arguments, quotes inside, backslashes before a closing quote and inside a name.
      {"p", {"", "a\"b", "c d\\", "e\\f"}, "p \"\" a\\\"b \"c d\\\\\" e\\f"},
      {"p", {"x\\\\\"y", "\\\\"}, "p x\\\\\\\\\\\"y \\\\"},
      {"p", {}, "p"},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::windows_command_line(c.program, c.args), c.line) << c.line;
}

}  // namespace
}  // namespace qm
