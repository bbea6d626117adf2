/*
 * Tests the ways a local game's port is found: by asking a port directly, and by reading launcher
 * logs. The byte-level tests pin the encoding that the status request is built from, and the probe
 * tests then connect to real sockets served by a background thread or by a helper server process.
 * The log tests first give text straight to the parser, then write files under a temporary folder
 * that stands in for APPDATA, so the scan runs on real paths, sizes and modification times.
 */
#include "detect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "net_support.h"
#include "process_support.h"
#include "test_support.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;
using test::TempDir;
using test::write_text;

std::string hex(const std::string& bytes) { return test::hex(bytes, true); }

// The high bit of a byte means another follows. 767 is 5 * 128 + 127, so the low seven bits go out
// first as 7F with the high bit set (FF), then 05.
TEST(Varint, EncodesSevenBitsABytesLowFirst) {
  const std::vector<std::pair<uint32_t, std::string>> cases = {
      {0, "00"}, {127, "7F"}, {128, "8001"}, {767, "FF05"}, {4294967295u, "FFFFFFFF0F"}};
  for (const auto& [value, expected] : cases) EXPECT_EQ(hex(write_varint(value)), expected) << value;
}

// The leading 10 is the handshake's length, 16: one byte of packet id, two of version (FF05), one
// of address length, nine of address, two of port and one of next state. The port is big-endian,
// so 25565 is 63DD. With the length byte itself and the two-byte request 0100 that makes 19 bytes,
// whatever the port.
TEST(StatusRequest, IsTheHandshakeThenTheRequest) {
  const std::string address = "3132372E302E302E31";  // "127.0.0.1"
  EXPECT_EQ(hex(status_request(25565)), "1000FF0509" + address + "63DD010100");
  EXPECT_EQ(hex(status_request(1024)), "1000FF0509" + address + "0400010100");
  EXPECT_EQ(status_request(1).size(), 19u);
}

// Accepts connections and answers each with `greeting` (it may be empty), then stays silent.
class Greeter {
 public:
  explicit Greeter(std::string greeting) : greeting_(std::move(greeting)) {
    // Started in the constructor's body, when the members the thread uses are already initialised.
    thread_ = std::thread([this] {
      while (!stop_) {
        int fd = listener_.accept_within(50);
        if (fd < 0) continue;
        if (!greeting_.empty()) (void)!write(fd, greeting_.data(), greeting_.size());
        // Kept open until the thread ends: closing here would show the client an end of stream
        // instead of silence. Only the thread touches open_, so it needs no lock.
        open_.push_back(fd);
      }
      for (int fd : open_) close(fd);
    });
  }
  ~Greeter() {
    // The flag must be set before the join, or the loop would never end. The wait in accept is
    // bounded, so the thread sees the flag even when nobody connects.
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const { return listener_.port(); }

 private:
  test::Listener listener_;
  std::string greeting_;
  std::vector<int> open_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The banner is no Minecraft reply yet counts as an answer: the probe judges the number of bytes,
// not their content.
TEST(ProbeGame, AnswersOnlyForThreeOrMoreBytesInOneRead) {
  Greeter silent(""), one("x"), two("xy"), banner("SSH-2.0-banner\r\n");
  struct Case {
    const char* name;
    uint16_t port;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"silent", silent.port(), false}, {"one byte", one.port(), false}, {"two bytes", two.port(), false},
      {"a banner", banner.port(), true}, {"closed", test::closed_port(), false}, {"port 0", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(probe_game(c.port, 300ms), c.expected);
    // A peer that accepts but says nothing must use up the whole timeout; an earlier return could
    // miss a slow game.
    if (c.port == silent.port()) {
      EXPECT_GE(std::chrono::steady_clock::now() - begin, 300ms);
    }
  }
}

TEST(ProbeGame, ARealMinecraftServerAnswers) {
  test::Listener reserve;
  uint16_t port = reserve.port();
  reserve.release();  // free the port for the server
  test::Helper server = test::start_minecraft_server({port});
  ASSERT_TRUE(server.wait_for("ready"));
  EXPECT_TRUE(probe_game(port, 1200ms));
}

std::string log_with(const std::string& text) { return "[12:00:00] [Server thread/INFO]: " + text + "\n"; }

// A later marker replaces an earlier one only if its port is acceptable, from 1024 up to what 16
// bits hold. 70000 must be refused before narrowing, since cut to 16 bits it would become 4464 and
// look valid.
TEST(PortFromLog, ReadsTheLastAcceptableMarker) {
  const std::vector<std::tuple<const char*, std::string, std::optional<uint16_t>>> cases = {
      {"spaces", log_with("Local game hosted on port    25565"), 25565},
      {"a bracket after", log_with("Local game hosted on port 25565]"), 25565},
      {"no space before the digits", "Local game hosted on port25565", 25565},
      {"an ideographic space", "Local game hosted on port\u300025565", 25565},
      {"a colon", log_with("Local game hosted on port: 25565"), std::nullopt},
      {"port 80", log_with("Local game hosted on port 80"), std::nullopt},
      {"port 1023 and 1024", log_with("Local game hosted on port 1023") + log_with("Local game hosted on port 1024"),
       1024},
      {"70000", log_with("Local game hosted on port 70000"), std::nullopt},
      {"80 after an accepted port", log_with("Local game hosted on port 25565") + log_with("Local game hosted on port 80"),
       25565},
      {"70000 after an accepted port",
       log_with("Local game hosted on port 25565") + log_with("Local game hosted on port 70000"), 25565},
      {"two occurrences", log_with("Local game hosted on port 25565") + log_with("Local game hosted on port 51234"),
       51234},
      {"another case", log_with("local game hosted on port 25565"), std::nullopt},
      {"no digits", log_with("Local game hosted on port "), std::nullopt},
      {"nothing", "", std::nullopt},
      {"invalid bytes around", "\xff\xfe Local game hosted on port 40000 \xc3", 40000},
  };
  for (const auto& [name, text, expected] : cases) EXPECT_EQ(port_from_log(text), expected) << name;
}

class LauncherLogs : public ::testing::Test {
 protected:
  LauncherLogs() : appdata_("APPDATA", dir_.path().string()) {}
  std::filesystem::path log(const std::string& launcher) {
    return (launcher.empty() ? dir_ / ".minecraft" : dir_ / launcher / ".minecraft") / "logs" / "latest.log";
  }
  // Sets access and modification time alike. Call it after write_text, because writing the file
  // again would renew its modification time.
  void set_time(const std::filesystem::path& p, time_t seconds) {
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    utimensat(AT_FDCWD, p.c_str(), times, 0);
  }
  // Must stay declared before appdata_, which is initialised from its path.
  TempDir dir_;
  ScopedEnv appdata_;
};

// At 65537 bytes the window starts at offset 1, so a marker at offset 0 loses its first letter and
// no longer matches, while one at offset 1 is still whole. In the last case the window opens on
// the second byte of a three-byte character, and the marker at the end must still be found.
TEST_F(LauncherLogs, TheTailWindowIsTheLast65536Bytes) {
  const std::string marker = "Local game hosted on port 25565";
  struct Case {
    const char* name;
    std::string text;
    std::optional<uint16_t> expected;
  };
  const std::vector<Case> cases = {
      {"65536 bytes, marker at the start", marker + std::string(65536 - marker.size(), 'x'), 25565},
      {"65537 bytes, marker at the start", marker + std::string(65537 - marker.size(), 'x'), std::nullopt},
      {"65537 bytes, marker one byte in", "x" + marker + std::string(65536 - marker.size(), 'x'), 25565},
      {"a character cut at the window's start",
       "\xE4\xB8\xAD" + std::string(65536 - 2 - marker.size(), 'x') + marker, 25565},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(log(""), c.text);
    EXPECT_EQ(scan_launcher_logs(), c.expected);
  }
}

TEST_F(LauncherLogs, TheNewestLogWinsAndEqualTimesGoToTheLaterFolder) {
  write_text(log("PCL"), log_with("Local game hosted on port 40000"));
  write_text(log("HMCL"), log_with("Local game hosted on port 50000"));
  set_time(log("PCL"), 2000);
  set_time(log("HMCL"), 1000);
  EXPECT_EQ(scan_launcher_logs(), 40000);
  set_time(log("HMCL"), 3000);
  EXPECT_EQ(scan_launcher_logs(), 50000);
  set_time(log("PCL"), 3000);
  EXPECT_EQ(scan_launcher_logs(), 50000) << "equal times: the later folder in the table";
  write_text(log("PrismLauncher"), log_with("Local game hosted on port 80"));
  set_time(log("PrismLauncher"), 9000);
  EXPECT_EQ(scan_launcher_logs(), 50000) << "a newer log without an acceptable port changes nothing";
}

TEST_F(LauncherLogs, NoFolderNoPort) {
  EXPECT_EQ(scan_launcher_logs(), std::nullopt);
  // Hides the fixture's APPDATA for the rest of this test. HOME now names the same folder, so
  // log("") still gives the path that the scan should reach.
  ScopedEnv no_appdata("APPDATA", std::nullopt);
  ScopedEnv home("HOME", dir_.path().string());
  write_text(log(""), log_with("Local game hosted on port 41000"));
  EXPECT_EQ(scan_launcher_logs(), 41000) << "without APPDATA the home folder holds .minecraft";
}

}  // namespace
}  // namespace qm
