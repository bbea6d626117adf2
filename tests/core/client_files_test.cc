// frpc.toml read back and frpc.log read and classified, on the lines the real frpc v0.71.0
// wrote here against a real frps.
#include "mc-core/client_files.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"
#include "mc-core/tunnel.h"

namespace qm {
namespace {

// Checks the two files the client works with: the settings file, whose text goes from
// client_config_text or a literal into parse_client_config, and the log, whose text goes into
// classify_client_log. The parsing and classifying tests work on strings alone. The LogFile tests
// at the end write a real file in a temporary folder and follow it with read_new_log_lines, which
// takes a byte offset by reference and moves it past what it has returned. Each call there depends
// on the offset left by the one before, so the order of steps within those tests matters.
constexpr const char* kLog = "/home/p/.local/share/quillmarsh-mc/frpc.log";

TEST(ParseClientConfig, ReadsBackWhatTheWriterWrites) {
  struct Case {
    const char* what;
    AppConfig config;
    uint16_t lan_port;
  };
  // Starts from the defaults, so a case differs from them only in the fields its lambda sets.
  auto with = [](auto change) {
    AppConfig c = default_config();
    change(c);
    return c;
  };
  Case cases[] = {
      {"defaults", default_config(), 25565},
      {"quotes and backslashes", with([](AppConfig& c) {
         c.server = "h\"o\\st";
         c.token = "\\\"\\";
       }),
       1},
      {"control characters", with([](AppConfig& c) { c.token = "a\nb\tc\x01\x7f\b\f\r"; }), 2},
      {"unicode", with([](AppConfig& c) {
         // U+3000 is a wide space at the very end, so trimming the value by Unicode white space
         // would lose it.
         c.token = "令牌 🎮 \u3000";
         c.server = "例子.测试";
       }),
       3},
      {"ports at the ends", with([](AppConfig& c) {
         c.server_port = 0;
         c.remote_port = 65535;
       }),
       65535},
      {"closing braces alone", with([](AppConfig& c) { c.token = "a}}b}"; }), 0},
  };
  for (const Case& c : cases) {
    Result<ClientFileSettings> read = parse_client_config(client_config_text(c.config, c.lan_port, kLog));
    // Stops the test here, because the lines below reach into the result, which holds settings
    // only on success.
    ASSERT_TRUE(read.ok()) << c.what << ": " << read.error().message;
    EXPECT_EQ(read->tunnel, tunnel_settings_of(c.config)) << c.what;
    EXPECT_EQ(read->local_port, c.lan_port) << c.what;
  }
}

TEST(ParseClientConfig, ReadsValuesAsFrpcDoes) {
  // frpc renders the file as a template first: {{"{{"}} stands for "{{".
  std::string text =
      "serverAddr = \"a{{\"{{\"}}b\"\nserverPort = 7000  # the control port\n"
      "auth.token = \"x{{\"{{\"}}y}}z\\u00e9\\U0001F3AE\"\n\n# a comment、é\nlog.level = \"info\"\n"
      "user = \"\"\"\nserverPort = 1\n\"\"\"\n"  // what looks like a key inside a multi-line string is not one
      "[[proxies]]\nname = \"mc-java\"\nlocalPort = 25570\nremotePort = 30001\n"
      "transport.tcpKeepAlive = true\nmetadata.note = 'a \"literal\" string' # noted\n"
      "metadatas = { remotePort = 1 }\nannotations = [\n\"remotePort = 2\"]\n[webServer]\nport = 7400\n";
  Result<ClientFileSettings> read = parse_client_config(text);
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(read->tunnel.server, "a{{b");
  EXPECT_EQ(read->tunnel.token, "x{{y}}z\u00e9\U0001F3AE");
  EXPECT_EQ(read->tunnel.server_port, 7000);
  EXPECT_EQ(read->local_port, 25570);
  EXPECT_EQ(read->tunnel.remote_port, 30001);
}

TEST(ParseClientConfig, RefusesWhatItCannotVouchFor) {
  const std::string good = client_config_text(default_config(), 25565, kLog);
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return t.replace(at, from.size(), to);
  };
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"no server", replaced("serverAddr = \"frp.example.com\"\n", "")},
      {"no token", replaced("auth.token = \"\"\n", "")},
      {"no proxy", good.substr(0, good.find("[[proxies]]"))},
      {"a template action", replaced("auth.token = \"\"", "auth.token = \"{{ .Envs.HOME }}\"")},
      {"a lone template start", replaced("auth.token = \"\"", "auth.token = \"a{{b\"")},
      {"a repeated key", replaced("remotePort = 25565\n", "remotePort = 25565\nremotePort = 25566\n")},
      {"a port too large", replaced("localPort = 25565", "localPort = 70000")},
      {"a leading zero", replaced("localPort = 25565", "localPort = 025565")},
      {"a quoted port", replaced("remotePort = 25565", "remotePort = \"25565\"")},
      {"a negative port", replaced("serverPort = 7000", "serverPort = -7000")},
      {"an unterminated string", replaced("serverAddr = \"frp.example.com\"", "serverAddr = \"frp.example.com")},
      {"text after a string", replaced("serverAddr = \"frp.example.com\"", "serverAddr = \"a\" \"b\"")},
      {"an unknown escape", replaced("auth.token = \"\"", "auth.token = \"\\q\"")},
      {"a surrogate escape", replaced("auth.token = \"\"", "auth.token = \"\\uD800\"")},
      {"a raw control character", replaced("auth.token = \"\"", std::string("auth.token = \"a\x01\"", 17))},
      {"two proxies", good + "[[proxies]]\nname = \"x\"\nlocalPort = 1\nremotePort = 2\n"},
      {"a line with no value", replaced("log.level = \"info\"", "log.level")},
      // TOML reads the lines up to the closing quotes as the string: frpc has no serverAddr here.
      {"a key inside a multi-line string",
       replaced("serverAddr = \"frp.example.com\"\n", "user = \"\"\"\nserverAddr = \"frp.example.com\"\nb = \"\"\"\n")},
      {"a key inside a multi-line literal string",
       replaced("serverAddr = \"frp.example.com\"\n", "user = '''\nserverAddr = \"frp.example.com\"\nb = '''\n")},
      {"a second proxy with spaces in its header", good + "[[ proxies ]]\nlocalPort = 1\nremotePort = 2\n"},
      // TOML allows a character beyond ASCII in strings and comments alone.
      {"a key beyond ASCII", "é = 1\n" + good},
      {"a table name beyond ASCII", good + "[é]\n"},
      {"a mark after a value", replaced("localPort = 25565", "localPort = 25565、")},
      {"a full-width space before a value", replaced("localPort = 25565", "localPort =\u300025565")},
      {"after a string with quotes before its close", "a = \"\"\"x\"\"\"\"é = 1\n" + good},
  };
  for (const Case& c : cases) EXPECT_FALSE(parse_client_config(c.text).ok()) << c.what;
}

// Lines the real frpc v0.71.0 wrote here into its log, one per outcome.
TEST(ClassifyClientLog, EachOutcomeOfTheRealClient) {
  struct Case {
    const char* line;
    std::optional<ProblemKind> kind;  // nothing: success
    // The expected text starts after the time, level, source and run id, but keeps the proxy's
    // name in brackets. A carriage return at the end is dropped. A reason without a kind of its
    // own becomes unknown and keeps its text. Not compared for a success.
    const char* text;
  } cases[] = {
      {"2026-12-21 13:05:08.644 [I] [client/control.go:174] [c415b36d9b2d65a9] [mc-java] start proxy success",
       std::nullopt, ""},
      {"2026-12-21 13:05:07.107 [W] [client/service.go:323] connect to server error: token in login doesn't match "
       "token from configuration",
       ProblemKind::token_refused, "connect to server error: token in login doesn't match token from configuration"},
      {"2026-12-21 13:05:08.626 [W] [client/service.go:323] connect to server error: dial tcp 127.0.0.1:17401: "
       "connect: connection refused",
       ProblemKind::server_unreachable,
       "connect to server error: dial tcp 127.0.0.1:17401: connect: connection refused"},
      {"2026-12-21 13:11:09.570 [W] [client/service.go:323] [b42c839e1bc5718c] connect to server error: session "
       "shutdown",
       ProblemKind::server_unreachable, "connect to server error: session shutdown"},
      {"2026-12-21 13:05:07.130 [W] [client/control.go:172] [7edd0483a7fd5884] [mc-java] start error: port not allowed",
       ProblemKind::port_not_allowed, "[mc-java] start error: port not allowed"},
      {"2026-12-21 13:11:08.578 [W] [client/control.go:172] [b42c839e1bc5718c] [mc-java] start error: port already "
       "used",
       ProblemKind::port_in_use, "[mc-java] start error: port already used"},
      {"2026-12-21 13:11:08.575 [W] [client/control.go:172] [9059a97c832db5aa] [mc-java] start error: port unavailable",
       ProblemKind::port_unavailable, "[mc-java] start error: port unavailable"},
      {"2026-12-21 13:11:08.575 [W] [client/control.go:172] [9059a97c832db5aa] [mc-java] start error: no available "
       "port",
       ProblemKind::port_unavailable, "[mc-java] start error: no available port"},
      {"2026-12-21 13:05:09.650 [W] [client/control.go:172] [7952d1a2cfc5e4c1] [mc-java] start error: proxy "
       "[mc-java] already exists",
       ProblemKind::proxy_exists, "[mc-java] start error: proxy [mc-java] already exists"},
      {"2026-12-21 13:05:09.650 [W] [client/control.go:172] [7952d1a2cfc5e4c1] [mc-java] start error: exceed the "
       "max_ports_per_client\r",
       ProblemKind::unknown, "[mc-java] start error: exceed the max_ports_per_client"},
      {"2026-12-21 13:05:07.107 [W] [client/service.go:323] connect to server error: invalid user",
       ProblemKind::unknown, "connect to server error: invalid user"},
  };
  for (const Case& c : cases) {
    LogVerdict v = classify_client_log(std::string(c.line) + "\n");
    // There are two layers of optional: the outer is empty when no line told an outcome, the inner
    // is empty when the last outcome was a success, and otherwise it holds the problem.
    ASSERT_TRUE(v.last.has_value()) << c.line;
    EXPECT_EQ(v.saw_success, !c.kind) << c.line;
    if (!c.kind) {
      EXPECT_FALSE(v.last->has_value());
      continue;
    }
    ASSERT_TRUE(v.last->has_value()) << c.line;
    EXPECT_EQ((*v.last)->kind, *c.kind) << c.line;
    EXPECT_EQ((*v.last)->text, c.text);
  }
}

TEST(ClassifyClientLog, TheLastWordCountsAndOtherLinesSayNothing) {
  // The third line contains "login to server success", yet it is no outcome: logging in does not
  // mean that the proxy has started.
  const std::string quiet =
      "2026-12-21 13:05:08.637 [I] [sub/root.go:194] start frpc service for config file [frpc.toml]\n"
      "2026-12-21 13:05:08.637 [I] [client/service.go:312] try to connect to server...\n"
      "2026-12-21 13:05:08.642 [I] [client/service.go:332] [c415b36d9b2d65a9] login to server success, get run id\n"
      "2026-12-21 13:05:08.643 [I] [proxy/proxy_manager.go:183] [c415b36d9b2d65a9] proxy added: [mc-java]\n";
  const std::string ok = "2026-12-21 13:05:08.644 [I] [client/control.go:174] [c4] [mc-java] start proxy success\n";
  const std::string used =
      "2026-12-21 13:05:08.644 [W] [client/control.go:172] [c4] [mc-java] start error: port already used\n";
  EXPECT_FALSE(classify_client_log("").last.has_value());
  EXPECT_FALSE(classify_client_log(quiet).last.has_value());
  EXPECT_FALSE(classify_client_log(quiet).saw_success);

  LogVerdict retried = classify_client_log(quiet + used + ok);
  EXPECT_TRUE(retried.saw_success);
  EXPECT_FALSE(retried.last->has_value()) << "a later success clears the problem";

  // saw_success stays set once a success was read, while last follows the newest outcome, so the
  // two can disagree.
  LogVerdict lost = classify_client_log(quiet + ok + used);
  EXPECT_TRUE(lost.saw_success) << "the start reached success";
  EXPECT_EQ((*lost.last)->kind, ProblemKind::port_in_use) << "but the proxy is down now";

  LogVerdict unfinished = classify_client_log(used.substr(0, used.size() - 1));
  EXPECT_EQ((*unfinished.last)->kind, ProblemKind::port_in_use) << "a last line without its line feed";

  // Long and odd lines: the text is bounded and never cut inside a character.
  std::string long_reason(1000, 'x');
  // The prefix "[mc-java] start error: " is 23 bytes long, so this three-byte character takes
  // bytes 299 to 301 of the text. A plain cut at 300 would keep its first byte alone; cutting
  // before it leaves 299 bytes ending in x.
  long_reason.replace(276, 3, "令");  // its bytes straddle the bound
  LogVerdict v = classify_client_log("[mc-java] start error: " + long_reason + "\n");
  ASSERT_TRUE(v.last && *v.last);
  EXPECT_LE((*v.last)->text.size(), 300u);
  EXPECT_EQ((*v.last)->text.back(), 'x');
  // The length is given because the text begins with a NUL, at which a string built from the
  // pointer alone would end.
  EXPECT_FALSE(classify_client_log(std::string("\0\xff[[[ ]]]\n\n", 11)).last.has_value());
}

class LogFile : public ::testing::Test {
 protected:
  // Binary mode keeps a line feed one byte on every system, so the offsets below hold. The stream
  // is a temporary, closed at the end of the statement, so the next read sees the text.
  void append(const std::string& text) { std::ofstream(path_, std::ios::app | std::ios::binary) << text; }
  // Must stay declared before path_, which is initialised from it.
  test::TempDir dir_;
  std::filesystem::path path_ = dir_ / "frpc.log";
};

TEST_F(LogFile, OnlyNewCompleteLines) {
  uint64_t offset = 0;
  EXPECT_EQ(read_new_log_lines(path_, offset), "") << "no file yet";
  EXPECT_EQ(client_log_end(path_), 0u);
  append("old line\n");
  // Starting from the current end skips what an earlier run logged: "old line\n" is 9 bytes.
  offset = client_log_end(path_);
  EXPECT_EQ(offset, 9u);
  append("first\nsecond, still being writ");
  EXPECT_EQ(read_new_log_lines(path_, offset), "first\n");
  // The offset waits at the start of the unfinished line, at 15 (9 + 6), so the next read returns
  // that line whole and not just its tail.
  EXPECT_EQ(read_new_log_lines(path_, offset), "") << "a line without its end waits";
  append("ten\n");
  EXPECT_EQ(read_new_log_lines(path_, offset), "second, still being written\n");
  EXPECT_EQ(offset, std::filesystem::file_size(path_));

  // frpc starts a new file in the old one's place each day.
  std::filesystem::rename(path_, dir_ / "frpc.log.20261221");
  append("new day\n");
  // The offset is 43 by now and the new file has only 8 bytes, so reading has to begin again at
  // its start.
  EXPECT_EQ(read_new_log_lines(path_, offset), "new day\n");
}

TEST_F(LogFile, FarBehindKeepsTheNewestLinesWithinTheBound) {
  append("start\n");
  uint64_t offset = client_log_end(path_);
  std::string lines;
  for (int i = 0; i < 1000; ++i) lines += "line " + std::to_string(i) + "\n";
  append(lines);
  std::string read = read_new_log_lines(path_, offset, 100);
  EXPECT_LE(read.size(), 100u);
  EXPECT_TRUE(read.ends_with("line 999\n")) << read;
  // A first line cut in the middle would put the first match later than position 0.
  EXPECT_EQ(read.find("line 9"), 0u) << "whole lines only: " << read;
  // The offset still moves to the end, so the lines left out are not returned by a later call.
  EXPECT_EQ(offset, std::filesystem::file_size(path_));
}

TEST_F(LogFile, AnythingButARegularFileIsNotRead) {
  std::filesystem::create_directory(path_);
  uint64_t offset = 0;
  EXPECT_EQ(read_new_log_lines(path_, offset), "");
  // Frees the name, so that the pipe can be made at the same path.
  std::filesystem::remove(path_);
  if (test::make_named_pipe(path_)) {  // POSIX: Windows keeps no pipe in a folder
    // An ordinary open of a FIFO for reading waits until a writer comes, and none does here, so a
    // reader that opened it that way would hang the test.
    EXPECT_EQ(read_new_log_lines(path_, offset), "") << "a FIFO neither blocks nor is read";
    EXPECT_EQ(offset, 0u);
  }
}

}  // namespace
}  // namespace qm
