// The status where only Linux can set the scene: a host name with several addresses, in a private
// mount namespace with its own /etc/hosts.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mc-core/platform/net.h"
#include "app/status.h"
#include "tests/support/status_support.h"
#include "tests/support/test_support.h"

namespace qm {
namespace {

using test::Answerer;
using test::status_packet;
using test::vanilla_status_json;
using test::world_is;

TEST(ProbeTunnel, TriesEveryAddressOfAHostInOrder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace; running as uid " << geteuid();
  // The name's first address answers with another world, the later one with ours.
  const std::string ours = vanilla_status_json("Steve's World");
  Answerer first(status_packet(vanilla_status_json("Alex's World")), 0, {}, "127.0.0.2");
  ASSERT_TRUE(first.ok());
  Answerer later(status_packet(ours), 0, {}, "127.0.0.3", first.port());
  ASSERT_TRUE(later.ok());
  test::TempDir dir;
  test::write_text(dir / "hosts", "127.0.0.2 qm-multi.test\n127.0.0.3 qm-multi.test\n");
  pid_t pid = fork();
  if (pid == 0) {
    // A private view of /etc/hosts, seen by this child alone.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount((dir / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
      _exit(77);
    if (platform::resolve_host("qm-multi.test", later.port()).size() != 2) _exit(78);
    _exit(probe_tunnel("qm-multi.test", later.port(), world_is(ours)) ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77)
    GTEST_SKIP() << "the system refuses a private mount namespace (unshare or mount failed in the child)";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(first.connections(), 1);
  EXPECT_EQ(later.connections(), 1);
}

}  // namespace
}  // namespace qm
