// How long a page or hosting keeps the browser shell's program.
#include "shells/browser/page_lifetime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/support.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// Runs wait_for_end on a thread of its own; `ended` says when it has returned.
class Waiting {
 public:
  explicit Waiting(PageLifetime& lifetime)
      : thread_([&] {
          lifetime.wait_for_end();
          ended_ = true;
        }) {}
  ~Waiting() { thread_.join(); }
  bool ended() const { return ended_; }
  // True once it has ended, within `limit`.
  bool ends_within(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + test::scaled(limit);
    while (!ended_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return ended_;
  }

 private:
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

TEST(PageLifetime, LivesWhilePagesAreThereAndAGraceAfter) {
  PageLifetime lifetime({.first_page = 400ms, .grace = 200ms});
  auto started = std::chrono::steady_clock::now();
  Waiting waiting(lifetime);
  std::this_thread::sleep_for(100ms);
  lifetime.page_connected();
  lifetime.page_connected();
  std::this_thread::sleep_for(600ms);  // well past both times: pages are there
  EXPECT_FALSE(waiting.ended());
  lifetime.page_gone();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(waiting.ended()) << "one page is still there";
  lifetime.page_gone();
  // A reload: gone and back within the grace.
  std::this_thread::sleep_for(100ms);
  lifetime.page_connected();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(waiting.ended());
  auto last_gone = std::chrono::steady_clock::now();
  lifetime.page_gone();
  ASSERT_TRUE(waiting.ends_within(2s));
  EXPECT_GE(std::chrono::steady_clock::now() - last_gone, 200ms) << "the grace was waited out";
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(lifetime.pages(), 0u);
}

TEST(PageLifetime, EndsWhenNoPageEverCame) {
  PageLifetime lifetime({.first_page = 300ms, .grace = 10s});
  auto started = std::chrono::steady_clock::now();
  Waiting waiting(lifetime);
  ASSERT_TRUE(waiting.ends_within(3s)) << "the first page's wait, not the grace, applies";
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
}

TEST(PageLifetime, HostingKeepsTheProgramWithNoPageAndSwitchingOffStartsTheGrace) {
  PageLifetime lifetime({.first_page = 200ms, .grace = 300ms});
  Waiting waiting(lifetime);
  lifetime.set_hosting(false);  // the first status: not hosting, nothing changes
  lifetime.set_hosting(true);
  lifetime.page_connected();
  lifetime.page_gone();
  std::this_thread::sleep_for(800ms);  // well past both times: hosting is on
  EXPECT_FALSE(waiting.ended());
  lifetime.set_hosting(true);  // every status tells it again
  auto off = std::chrono::steady_clock::now();
  lifetime.set_hosting(false);
  ASSERT_TRUE(waiting.ends_within(3s));
  EXPECT_GE(std::chrono::steady_clock::now() - off, 300ms) << "the grace, counted from the switch-off";
}

TEST(PageLifetime, TheFirstStatusLeavesTheFirstPagesWait) {
  PageLifetime lifetime({.first_page = 600ms, .grace = 50ms});
  auto started = std::chrono::steady_clock::now();
  Waiting waiting(lifetime);
  lifetime.set_hosting(false);
  ASSERT_TRUE(waiting.ends_within(3s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms);
}

TEST(PageLifetime, EndingNowEndsWhateverKeepsIt) {
  struct Case {
    const char* what;
    bool page, hosting;
  };
  for (const Case& c : {Case{"a page", true, false}, Case{"hosting", false, true}, Case{"both", true, true}}) {
    PageLifetime lifetime({.first_page = 60s, .grace = 60s});
    Waiting waiting(lifetime);
    if (c.page) lifetime.page_connected();
    if (c.hosting) lifetime.set_hosting(true);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(waiting.ended()) << c.what;
    lifetime.end_now();
    EXPECT_TRUE(waiting.ends_within(3s)) << c.what;
  }
}

}  // namespace
}  // namespace qm
