// What healing needs, each on its own: the clocks' sleep, the status check's patience, a look at
// the operator's frps.
#include "app/heal.h"

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace qm {
namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

TEST(Heal, SleptThroughAPauseOnlyWhenTheWallClockRanFarBeyondIt) {
  const auto t = std::chrono::system_clock::now();
  EXPECT_FALSE(slept_through(t, 3s, t + 3s));
  EXPECT_FALSE(slept_through(t, 3s, t + 1s));
  EXPECT_FALSE(slept_through(t, 3s, t - 1h)) << "a clock set back";
  EXPECT_TRUE(slept_through(t, 3s, t + 9s));
  EXPECT_TRUE(slept_through(t, 3s, t + 2h));
}

// The status check's patience on a fast link stays 1.5 s; on a slow one (each request 3 s or
// so, as through a 300 ms link with loss) it covers the round trip and one retransmission, and
// never grows past 6 s, however slow.
TEST(Heal, TheStatusChecksPatienceFollowsTheMeasuredRoundTrips) {
  struct Case {
    std::vector<int> samples;
    long least, most;
    bool slow;
    long settle_least, settle_most;  // a cut client's time to log in again, beside the looks
  } cases[] = {
      {{}, 1500, 1500, false, 0, 0},
      {{3, 5, 4, 2, 6}, 1500, 1500, false, 0, 0},
      {{3200, 3800, 3400, 3600, 3300, 3700}, 4500, 6000, true, 9000, 12000},
      {{20000, 25000}, 6000, 6000, true, 60000, 75000},
  };
  for (const Case& c : cases) {
    RoundTrips r;
    for (int ms : c.samples) note_round_trip(r, milliseconds(ms));
    const long patience = probe_patience(r).count();
    EXPECT_GE(patience, c.least) << c.samples.size();
    EXPECT_LE(patience, c.most) << c.samples.size();
    EXPECT_EQ(slow_link(r), c.slow) << c.samples.size();
    EXPECT_GE(cut_settle_time(r).count(), c.settle_least) << c.samples.size();
    EXPECT_LE(cut_settle_time(r).count(), c.settle_most) << c.samples.size();
  }
}

// The operator's frps looked at for real: a listener, a closed port, a name that gives nothing.
TEST(Heal, ReachingTheOperatorTellsWhichSideIsDown) {
  test::Listener frps;
  test::ClosedPort closed;
  EXPECT_EQ(reach_operator("127.0.0.1", frps.port(), 1500ms), OperatorReach::reachable);
  EXPECT_EQ(reach_operator("localhost", frps.port(), 1500ms), OperatorReach::reachable);
  EXPECT_EQ(reach_operator("127.0.0.1", closed, 1500ms), OperatorReach::refused);
  EXPECT_EQ(reach_operator("no-such-host.invalid", frps.port(), 1500ms), OperatorReach::name_unresolved);
}

}  // namespace
}  // namespace qm
