/*
 * Runs the folder watch on real folders: a test names the folders to watch, makes a change, and
 * looks at how the next wait ends, which is changed, timed_out or interrupted. One step can leave
 * several notifications behind, so tests call settle() before the change they are about; otherwise
 * a leftover could pass for it.
 */
#include "mc-core/platform/watch.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "tests/support/support.h"
#include "tests/support/test_support.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using platform::WatchWait;

class FolderWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = platform::open_folder_watch();
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    watch_ = std::move(*opened);
  }
  // The next wait's answer, waiting at most a scaled while.
  WatchWait next() { return platform::wait_for_change(*watch_, test::scaled(10s)); }
  // Drains what earlier steps left, so that the step under test stands alone.
  void settle() {
    // Goes on until 200 scaled milliseconds pass without a change. An interruption would end the
    // loop too.
    while (platform::wait_for_change(*watch_, test::scaled(200ms)) == WatchWait::changed) {
    }
  }

  test::TempDir dir_;
  platform::FolderWatchHandle watch_;
};

TEST_F(FolderWatch, EachKindOfChangeInAWatchedFolderEndsTheWait) {
  const std::filesystem::path folder = dir_ / "logs";
  std::filesystem::create_directories(folder);
  // Made before the watch begins, so that its removal later is a change to a file the watch never
  // saw made.
  test::write_text(folder / "old.log", "x");
  // The call returns the folders it could not watch; an empty list means all are watched.
  ASSERT_TRUE(platform::watch_folders(*watch_, {folder}).empty());
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  // The order matters: latest.log is made by the first case, appended to, moved out and moved back
  // in by the next three.
  const std::vector<Case> cases = {
      {"a file made", [&] { test::write_text(folder / "latest.log", "first\n"); }},
      {"a file written",
       [&] {
         std::ofstream out(folder / "latest.log", std::ios::binary | std::ios::app);
         out << "second\n";
       }},
      {"a file renamed away", [&] { std::filesystem::rename(folder / "latest.log", dir_ / "away.log"); }},
      {"a file renamed in", [&] { std::filesystem::rename(dir_ / "away.log", folder / "latest.log"); }},
      {"a file removed", [&] { std::filesystem::remove(folder / "old.log"); }},
      {"a folder made", [&] { std::filesystem::create_directory(folder / "sub"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settle();
    c.change();
    EXPECT_EQ(next(), WatchWait::changed);
  }
  settle();
  test::write_text(dir_ / "beside.log", "not in the watched folder");
  // A timeout is expected here, so the full time is always spent; hence a shorter wait than
  // next().
  EXPECT_EQ(platform::wait_for_change(*watch_, test::scaled(300ms)), WatchWait::timed_out);
}

TEST_F(FolderWatch, AnotherThreadInterruptsTheWait) {
  ASSERT_TRUE(platform::watch_folders(*watch_, {dir_.path()}).empty());
  std::thread other([&] {
    // Gives the wait time to begin. Should the interruption come first, the answer is the same, as
    // the second half shows.
    std::this_thread::sleep_for(50ms);
    platform::interrupt_folder_watch(*watch_);
  });
  EXPECT_EQ(next(), WatchWait::interrupted);
  other.join();
  platform::interrupt_folder_watch(*watch_);  // before the wait: it ends at once
  EXPECT_EQ(platform::wait_for_change(*watch_, test::scaled(10s)), WatchWait::interrupted);
}

TEST_F(FolderWatch, AMissingFolderIsRefusedAndAFolderMadeAgainIsArmedAgain) {
  const std::filesystem::path folder = dir_ / "logs";
  EXPECT_EQ(platform::watch_folders(*watch_, {folder}), std::vector<std::filesystem::path>{folder});
  std::filesystem::create_directories(folder);
  // The parent is watched too, because it is where the folder's return is seen after its removal.
  ASSERT_TRUE(platform::watch_folders(*watch_, {dir_.path(), folder}).empty());
  settle();
  test::write_text(folder / "latest.log", "x");
  EXPECT_EQ(next(), WatchWait::changed) << "the folder made after it was refused is watched";
  // On Windows a folder with a change notification open is only marked for removal until the
  // notification is closed: neither its removal nor a folder made again under its name is seen.
  if (test::program_file_name("x") != "x") return;  // Windows
  settle();
  std::filesystem::remove_all(folder);
  EXPECT_EQ(next(), WatchWait::changed) << "the watched folder removed";
  settle();
  std::filesystem::create_directories(folder);
  EXPECT_EQ(next(), WatchWait::changed) << "the folder made again, seen in its parent";
  // The earlier watch belonged to the removed folder, so the same path has to be given again to
  // arm the new one.
  ASSERT_TRUE(platform::watch_folders(*watch_, {dir_.path(), folder}).empty());
  settle();
  test::write_text(folder / "latest.log", "x");
  EXPECT_EQ(next(), WatchWait::changed) << "the new folder is watched";
}

TEST_F(FolderWatch, AFolderNoLongerGivenIsNoLongerWatched) {
  const std::filesystem::path a = dir_ / "a", b = dir_ / "b";
  std::filesystem::create_directories(a);
  std::filesystem::create_directories(b);
  ASSERT_TRUE(platform::watch_folders(*watch_, {a, b}).empty());
  // Each call gives the whole set anew: leaving out a ends its watch.
  ASSERT_TRUE(platform::watch_folders(*watch_, {b}).empty());
  settle();
  test::write_text(a / "x", "x");
  EXPECT_EQ(platform::wait_for_change(*watch_, test::scaled(300ms)), WatchWait::timed_out);
  // Shows that the timeout above came from a being dropped and not from a watch that had stopped
  // working.
  test::write_text(b / "x", "x");
  EXPECT_EQ(next(), WatchWait::changed);
}

}  // namespace
}  // namespace qm
