// Discovery end to end with real processes, real sockets and real log files.
#include <gtest/gtest.h>
#include <unistd.h>

#include "detect.h"
#include "net_support.h"
#include "platform/proctable.h"
#include "process_support.h"
#include "test_support.h"

namespace qm {
namespace {

using test::Helper;
using test::ScopedEnv;
using test::TempDir;

// Ports that are free right now (bound together, then released).

class FindLanPort : public ::testing::Test {
 protected:
  FindLanPort() : appdata_("APPDATA", dir_.path().string()) {
    // A program whose file is named "java": the Node.js runtime under that name.
    java_ = (dir_ / "bin" / "java").string();
    std::filesystem::create_directories(dir_ / "bin");
    std::error_code ec;
    std::filesystem::create_hard_link("/usr/bin/node", java_, ec);
    if (ec) std::filesystem::copy_file("/usr/bin/node", java_);
  }
  void write_log(uint16_t port) {
    test::write_text(dir_ / ".minecraft" / "logs" / "latest.log",
                     "[Render thread/INFO]: Started serving on 0.0.0.0:" + std::to_string(port) +
                         "\n[Server thread/INFO]: Local game hosted on port " + std::to_string(port) + "\n");
  }
  // The system's sources, counting how often the process tables are read.
  DiscoverySources counted() {
    DiscoverySources s = system_discovery_sources();
    auto ids = s.java_process_ids;
    s.java_process_ids = [this, ids] {
      ++table_reads_;
      return ids();
    };
    return s;
  }

  TempDir dir_;
  ScopedEnv appdata_;
  std::string java_;
  int table_reads_ = 0;
};

TEST_F(FindLanPort, ALogNamingALiveGameAnswersWithoutReadingTheProcessTables) {
  uint16_t port = test::free_ports(1)[0];
  Helper game = test::start_minecraft_server({port});
  ASSERT_TRUE(game.wait_for("ready"));
  write_log(port);
  EXPECT_EQ(find_lan_port(counted()), port);
  EXPECT_EQ(table_reads_, 0);
}

TEST_F(FindLanPort, AJavaProcessWithTwoAnsweringPortsGivesTheLowerOne) {
  auto ports = test::free_ports(3);
  uint16_t dead = ports[0];
  std::sort(ports.begin() + 1, ports.end());
  Helper game = test::start_minecraft_server({ports[2], ports[1]}, java_);
  ASSERT_TRUE(game.wait_for("ready"));
  write_log(dead);

  std::set<uint32_t> java = platform::java_process_ids();
  ASSERT_TRUE(java.count(static_cast<uint32_t>(game.pid())));
  std::set<uint16_t> listening = platform::listening_ports_of({static_cast<uint32_t>(game.pid())});
  EXPECT_EQ(listening, (std::set<uint16_t>{ports[1], ports[2]}));

  EXPECT_EQ(find_lan_port(counted()), ports[1]);
  EXPECT_EQ(table_reads_, 1);
}

TEST_F(FindLanPort, AStaleLogAloneGivesItsPortUnconfirmed) {
  uint16_t dead = test::free_ports(1)[0];
  write_log(dead);
  EXPECT_EQ(find_lan_port(), dead);
}

TEST_F(FindLanPort, NothingGivesNone) {
  // A game served by a program that is not Java, and no log: nothing to find.
  uint16_t port = test::free_ports(1)[0];
  Helper other = test::start_minecraft_server({port});
  ASSERT_TRUE(other.wait_for("ready"));
  EXPECT_EQ(find_lan_port(), std::nullopt);
}

}  // namespace
}  // namespace qm
