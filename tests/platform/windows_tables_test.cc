/*
 * Checks the text handling behind finding Java's listening ports on Windows, using canned tool
 * output, so no Windows tool has to run. The tests go from the strict number rules to the tables
 * that rely on them, then to the command lines. The last test joins the steps through a fake
 * runner: process ids taken from tasklist decide which netstat rows count.
 */
#include "mc-core/platform/windows_tables.h"

#include <gtest/gtest.h>

#include "mc-core/platform/command_line.h"
#include "mc-core/base/system_text.h"

namespace qm {
namespace {

// One leading plus is allowed, then ASCII digits must fill the whole text. The two widths differ
// only in range: 65536 is a valid u32 but gives nullopt as a u16, and 4294967296 gives nullopt for
// both.
TEST(DecimalRules, SignDigitsAndWidth) {
  const std::vector<std::tuple<std::string, std::optional<uint32_t>, std::optional<uint16_t>>> cases = {
      {"0", 0, 0},
      {"+25565", 25565, 25565},
      {"65535", 65535, 65535},
      {"65536", 65536, std::nullopt},
      {"4294967295", 4294967295u, std::nullopt},
      {"4294967296", std::nullopt, std::nullopt},
      {"99999999999999999999", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"++1", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt},
      {"1a", std::nullopt, std::nullopt},
      {"\xD9\xA1", std::nullopt, std::nullopt},  // ARABIC-INDIC DIGIT ONE is no ASCII digit
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& [text, u32, u16] : cases) {
    // The quotes in the failure message keep " 1", "1 " and the empty text apart.
    EXPECT_EQ(parse_decimal_u32(text), u32) << '"' << text << '"';
    EXPECT_EQ(parse_decimal_u16(text), u16) << '"' << text << '"';
  }
}

// The image name must match in full but in any case, so JAVAW.EXE counts while javaw.exe.bak does
// not. A matching row is still dropped when its id breaks the decimal rules: " 3456" has a space,
// and 99999999999 exceeds 32 bits.
TEST(ProcessList, TasklistCsvLines) {
  const std::string output =
      "\r\n"
      "INFO: No tasks are running which match the specified criteria.\r\n"
      "\"javaw.exe\",\"1234\",\"Console\",\"1\",\"512,000 K\"\r\n"
      "\"JAVAW.EXE\",\"2345\",\"Console\",\"1\",\"1,024 K\"\r\n"
      "\"javaw.exe\",\" 3456\",\"Console\",\"1\",\"1 K\"\r\n"
      "\"javaw.exe\",\"+4567\",\"Console\",\"1\",\"1 K\"\r\n"
      "\"javaw.exe\",\"-5\",\"Console\",\"1\",\"1 K\"\r\n"
      "\"javaw.exe\",\"99999999999\",\"Console\",\"1\",\"1 K\"\r\n"
      "\"java.exe\",\"6789\",\"Console\",\"1\",\"1 K\"\r\n"
      "\"javaw.exe.bak\",\"7890\",\"Console\",\"1\",\"1 K\"\r\n"
      "\"javaw.exe\",\"8901\",\"Console\",\"1\",\"1 K\"";  // a last line without a line feed counts
  EXPECT_EQ(parse_process_list(output, "javaw.exe"), (std::vector<uint32_t>{1234, 2345, 4567, 8901}));
  EXPECT_EQ(parse_process_list(output, "java.exe"), (std::vector<uint32_t>{6789}));
}

// A row counts with five fields, a listening state in any case and a wanted id. The port is what
// follows the last colon, so [::]:51234 gives 51234, and a bare 40004 is taken whole. 70000 does
// not fit 16 bits and is dropped.
TEST(SocketTable, NetstatListeningLinesOfJavaProcesses) {
  // The literals are split after some hex escapes because an escape takes in every hex digit that
  // follows, and the next text starts with one.
  const std::string output =
      "\r\n"
      "Active Connections\r\n"
      "\r\n"
      "  Proto  Local Address          Foreign Address        State           PID\r\n"
      "  TCP    0.0.0.0:135            0.0.0.0:0              LISTENING       1100\r\n"
      "  TCP    0.0.0.0:25565          0.0.0.0:0              LISTENING       1234\r\n"
      "  TCP    [::]:51234             [::]:0                 LISTENING       1234\r\n"
      "  TCP    127.0.0.1:5000         127.0.0.1:5001         ESTABLISHED     1234\r\n"
      "  TCP    0.0.0.0:40000          0.0.0.0:0              listening       1234\r\n"
      "  TCP    0.0.0.0:40001          0.0.0.0:0              Li\xC5\xBFtening       1234\r\n"  // long s: upper "S"
      "  TCP    0.0.0.0:40002          0.0.0.0:0              LISTENING       +1234\r\n"
      "  TCP    0.0.0.0:40003          0.0.0.0:0              LISTENING       -1234\r\n"
      "  TCP    0.0.0.0:70000          0.0.0.0:0              LISTENING       1234\r\n"
      "  TCP    0.0.0.0:               0.0.0.0:0              LISTENING       1234\r\n"
      "  TCP    40004                  0.0.0.0:0              LISTENING       1234\r\n"
      "  TCP\xE3\x80\x80"
      "0.0.0.0:40005\xC2\xA0"
      "0.0.0.0:0\tLISTENING\xE2\x80\x83"
      "1234\r\n"                                                  // Unicode spaces
      "  TCP    0.0.0.0:40006          LISTENING       1234\r\n"  // four fields
      "  TCP    0.0.0.0:40007          0.0.0.0:0              LISTENING       99999999999\r\n";
  EXPECT_EQ(parse_socket_table(output, {1234}),
            (std::vector<uint16_t>{25565, 51234, 40000, 40001, 40002, 40004, 40005}));
  EXPECT_TRUE(parse_socket_table(output, {1100}) == std::vector<uint16_t>{135});
  // No wanted ids means no ports, even though the table has listening rows.
  EXPECT_TRUE(parse_socket_table(output, {}).empty());
}

TEST(WindowsCommands, ArgumentsAndCommandLines) {
  EXPECT_EQ(platform::windows_command_line("tasklist", tasklist_args("javaw.exe")),
            "tasklist /FI \"IMAGENAME eq javaw.exe\" /FO CSV /NH");
  EXPECT_EQ(platform::windows_command_line("netstat", netstat_args()), "netstat -ano -p TCP");
  // An empty argument needs quotes to survive. The space in the third forces quotes, and its final
  // backslash is doubled so that it does not escape the closing one.
  EXPECT_EQ(platform::windows_command_line("p", {"", "a\"b", "c d\\", "e\\f"}), "p \"\" a\\\"b \"c d\\\\\" e\\f");
}

TEST(WindowsCommands, RunsTasklistTwiceAndNetstatWithTheJavaIds) {
  std::vector<std::string> calls;
  ToolRunner run = [&](const std::string& program, const std::vector<std::string>& args) -> std::optional<std::string> {
    calls.push_back(platform::windows_command_line(program, args));
    if (program == "netstat")
      return "  TCP    0.0.0.0:25565   0.0.0.0:0   LISTENING   7\n"
             "  TCP    0.0.0.0:25566   0.0.0.0:0   LISTENING   8\n";
    // args[1] is the filter after /FI. This failed call must not lose the id found by the
    // javaw.exe call.
    if (args[1] == "IMAGENAME eq java.exe") return std::nullopt;  // could not start
    return "\"javaw.exe\",\"7\",\"Console\",\"1\",\"1 K\"\n";
  };
  std::set<uint32_t> ids = java_ids_from_tasklist(run);
  EXPECT_EQ(ids, (std::set<uint32_t>{7}));
  // Port 25566 belongs to id 8, which tasklist did not report, so only 25565 remains.
  EXPECT_EQ(listening_ports_from_netstat(run, ids), (std::set<uint16_t>{25565}));
  EXPECT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], "tasklist /FI \"IMAGENAME eq javaw.exe\" /FO CSV /NH");
  EXPECT_EQ(calls[1], "tasklist /FI \"IMAGENAME eq java.exe\" /FO CSV /NH");
}

}  // namespace
}  // namespace qm
