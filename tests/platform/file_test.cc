#include "mc-core/platform/file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "tests/platform/helpers.h"
#include "mc-core/platform/process.h"
#include "tests/support/support.h"
#include "tests/support/test_support.h"

namespace qm {
namespace {

using platform::FileKind;

// Binary mode keeps Windows from turning "\n" into "\r\n", which would upset the byte counts
// compared below. The stream is a temporary, so the file is closed before the function returns.
void write(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Sorted because a directory iterator gives entries in no set order, while the callers compare
// whole lists.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    names.push_back(platform::path_to_utf8(e.path().filename()));
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Files, ReadsWholeFilesAndTails) {
  test::TempDir dir;
  std::string text = "first line\n" + std::string(10000, 'x') + "\nlast line\n";
  write(dir / "log.txt", text);
  auto whole = platform::read_whole_file(dir / "log.txt", 1u << 20);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(*whole, text);
  for (uint64_t max : {uint64_t{0}, uint64_t{10}, uint64_t{text.size()}, uint64_t{text.size() + 100}}) {
    SCOPED_TRACE(max);
    auto tail = platform::read_file_tail(dir / "log.txt", max);
    ASSERT_TRUE(tail.ok());
    EXPECT_EQ(*tail, text.substr(text.size() - std::min<uint64_t>(max, text.size())));
  }
  auto missing = platform::read_whole_file(dir / "missing.txt", 1u << 20);
  ASSERT_FALSE(missing.ok());
  EXPECT_FALSE(missing.error().message.empty());
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(platform::read_file_tail(dir / "missing.txt", 10).ok());
  // Into a kept buffer, an absent file or folder is told as such, not as a failure.
  std::vector<char> buffer;
  for (const auto& absent : {dir / "missing.txt", dir / "no-folder" / "latest.log"}) {
    auto into = platform::read_file_tail_into(absent, 10, buffer);
    ASSERT_TRUE(into.ok()) << into.error().message;
    EXPECT_TRUE(into->missing) << absent;
  }
  auto present = platform::read_file_tail_into(dir / "log.txt", 10, buffer);
  ASSERT_TRUE(present.ok());
  EXPECT_FALSE(present->missing);
}

TEST(Files, ReadsAFileThatAnotherProgramIsWriting) {
  test::TempDir dir;
  std::ofstream writer(dir / "latest.log", std::ios::binary);  // held open, as a launcher holds its log
  // Without the flush the line could still sit in the stream's buffer. The writer stays open
  // during the reads: on Windows, an open that does not share write access fails while such a
  // handle exists.
  writer << "[Server thread/INFO]: Started serving on 51234\n" << std::flush;
  auto tail = platform::read_file_tail(dir / "latest.log", 1024);
  ASSERT_TRUE(tail.ok()) << tail.error().message;
  EXPECT_EQ(*tail, "[Server thread/INFO]: Started serving on 51234\n");
  writer << "more\n" << std::flush;
  EXPECT_EQ(*platform::read_whole_file(dir / "latest.log", 1u << 20),
            "[Server thread/INFO]: Started serving on 51234\nmore\n");
}

TEST(Files, PresenceWriteTimesAndFolders) {
  test::TempDir dir;
  EXPECT_TRUE(platform::entry_exists(dir.path()));
  EXPECT_FALSE(platform::entry_exists(dir / "nothing"));
  EXPECT_FALSE(platform::last_write_time(dir / "nothing"));
  write(dir / "a", "1");
  // Whole seconds: some systems keep no finer times through this call.
  auto base = std::chrono::floor<std::chrono::seconds>(std::filesystem::last_write_time(dir / "a"));
  std::filesystem::last_write_time(dir / "a", base);
  auto before = platform::last_write_time(dir / "a");
  ASSERT_TRUE(before);
  std::filesystem::last_write_time(dir / "a", base + std::chrono::seconds(5));
  auto after = platform::last_write_time(dir / "a");
  ASSERT_TRUE(after);
  // Five seconds are 5 * 10,000,000 intervals. Only the difference is checked, so the test does
  // not depend on where the platform's count begins.
  EXPECT_EQ(*after - *before, 50'000'000) << "100-nanosecond intervals";

  EXPECT_TRUE(platform::create_directories(dir / "x" / "y" / "z").ok());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "x" / "y" / "z"));
  EXPECT_TRUE(platform::create_directories(dir / "x" / "y").ok()) << "a folder that exists is fine";
  // "a" is a regular file, so no folder can be made beneath it.
  Status under_file = platform::create_directories(dir / "a" / "b");
  ASSERT_FALSE(under_file.ok());
  EXPECT_FALSE(under_file.error().message.empty());
}

TEST(Files, RangesFromAnOffsetWithTheSizeAtTheOpen) {
  test::TempDir dir;
  std::ofstream writer(dir / "frpc.log", std::ios::binary);  // held open, as frpc holds its log
  writer << "0123456789" << std::flush;
  struct Case {
    uint64_t offset, max;
    std::string data;
  };
  // A range is clipped to what is there: 100 bytes from offset 4 give the 6 that remain. An offset
  // at the end (10) or past it (20) is a success with no data, and the reported size is 10
  // whatever was asked.
  for (const Case& c : std::vector<Case>{{0, 4, "0123"}, {4, 100, "456789"}, {10, 5, ""}, {20, 5, ""}, {3, 0, ""}}) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.max));
    auto range = platform::read_file_range(dir / "frpc.log", c.offset, c.max);
    ASSERT_TRUE(range.ok()) << range.error().message;
    EXPECT_EQ(range->data, c.data);
    EXPECT_EQ(range->size, 10u);
  }
  std::string big(200000, 'b');
  writer << big << std::flush;
  // Offset 10 skips the digits, leaving the 200000 bytes just added.
  auto rest = platform::read_file_range(dir / "frpc.log", 10, 1u << 20);
  ASSERT_TRUE(rest.ok());
  EXPECT_TRUE(rest->data == big) << "reads of many blocks, each at its place";

  auto missing = platform::read_file_range(dir / "missing.log", 0, 10);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
  std::filesystem::create_directory(dir / "folder");
  EXPECT_FALSE(platform::read_file_range(dir / "folder", 0, 10).ok()) << "a folder is no file";
}

TEST(Files, RenamingWithoutReplacing) {
  test::TempDir dir;
  write(dir / "config.json", "old");
  write(dir / "config.json.broken", "kept earlier");
  Status refused = platform::rename_no_replace(dir / "config.json", dir / "config.json.broken");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, std::errc::file_exists) << refused.error().message;
  EXPECT_EQ(test::read_text(dir / "config.json"), "old");
  EXPECT_EQ(test::read_text(dir / "config.json.broken"), "kept earlier");
  ASSERT_TRUE(platform::rename_no_replace(dir / "config.json", dir / "config.json.broken.2").ok());
  EXPECT_FALSE(platform::entry_exists(dir / "config.json"));
  EXPECT_EQ(test::read_text(dir / "config.json.broken.2"), "old");
  // The rename above already took the source away, so this fails although the new name is free.
  EXPECT_FALSE(platform::rename_no_replace(dir / "config.json", dir / "elsewhere").ok()) << "nothing to move";
}

TEST(ReplacingFiles, ReplaceWholeOrNotAtAll) {
  test::TempDir dir;
  auto target = dir / "frpc.toml";
  write(target, "old");
  {
    // The inner block destroys the object before the folder is listed, so the listing shows what
    // is left after its whole life.
    auto file = platform::ReplacingFile::create(target, FileKind::private_data);
    ASSERT_TRUE(file.ok()) << file.error().message;
    ASSERT_TRUE(file->append("new ").ok());
    ASSERT_TRUE(file->append("text").ok());
    EXPECT_EQ(test::read_text(target), "old") << "nothing shows before the commit";
    ASSERT_TRUE(file->commit().ok());
  }
  EXPECT_EQ(test::read_text(target), "new text");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"frpc.toml"});
  {
    // Nothing calls commit here, so leaving the block has to discard the appended text and any
    // temporary file.
    auto dropped = platform::ReplacingFile::create(target, FileKind::program);
    ASSERT_TRUE(dropped.ok());
    ASSERT_TRUE(dropped->append("never committed").ok());
  }
  EXPECT_EQ(test::read_text(target), "new text");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"frpc.toml"}) << "a dropped file leaves nothing";

  ASSERT_TRUE(
      platform::write_file_replacing(dir / "fresh.json", "{}", FileKind::private_data, platform::WhenNoTempFile::fail)
          .ok());
  EXPECT_EQ(test::read_text(dir / "fresh.json"), "{}");
  // Overwriting in place is no help when the folder itself is absent, so even the lenient choice
  // reports failure.
  EXPECT_FALSE(platform::write_file_replacing(dir / "no-folder" / "x.json", "{}", FileKind::private_data,
                                              platform::WhenNoTempFile::overwrite_in_place)
                   .ok());
}

TEST(ReplacingFiles, AWriterKilledMidWriteLeavesTheOldFileAndNothingElse) {
  test::TempDir dir;
  auto target = dir / "config.json";
  write(target, "old settings");
  auto child = platform::start_process({test::self(), test::helper_args({"replace", platform::path_to_utf8(target)})});
  ASSERT_TRUE(child.ok()) << child.error().message;
  auto deadline = std::chrono::steady_clock::now() + test::scaled(std::chrono::seconds(30));
  // The marker file is the child's signal. Killing it before the marker appears could stop it
  // before it wrote anything, and the test would then prove nothing.
  while (!std::filesystem::exists(dir / "config.json.written")) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the writer never wrote";
    ASSERT_FALSE(child->try_wait().value()) << "the writer ended early";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(child->terminate().ok());
  // Terminating only asks for the end; waiting makes sure the child is gone before the folder is
  // examined.
  child->wait();
  // The marker belongs to the test's signalling, and the listing below would count it as a
  // leftover.
  std::filesystem::remove(dir / "config.json.written");
  EXPECT_EQ(test::read_text(target), "old settings");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.json"}) << "no partial copy is left behind";
}

// What stands under the path and under the old file's name before a commit that keeps the old
// file, and what stands there after it.
TEST(ReplacingFiles, KeepingTheOldFileUnderASecondName) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& path, const std::filesystem::path& old)> before;
    bool commits;
    const char* old_after;  // the text under the old file's name; nullptr: nothing, "/": a folder
  };
  const std::vector<Case> cases = {
      {"a file in place", [](auto& path, auto&) { write(path, "old"); }, true, "old"},
      {"an old file left by an earlier write",
       [](auto& path, auto& old) {
         write(path, "old");
         write(old, "older");
       },
       true, "old"},
      {"nothing in place", [](auto&, auto&) {}, true, nullptr},
      {"a folder under the old file's name",
       [](auto& path, auto& old) {
         write(path, "old");
         std::filesystem::create_directory(old);
       },
       true, "/"},
      {"a folder in place", [](auto& path, auto&) { std::filesystem::create_directory(path); }, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto path = dir / "frpc.toml", old = dir / ".frpc.toml.replaced";
    c.before(path, old);
    {
      auto file = platform::ReplacingFile::create(path, FileKind::private_data, platform::Flush::not_needed);
      ASSERT_TRUE(file.ok()) << file.error().message;
      ASSERT_TRUE(file->append("new").ok());
      ASSERT_EQ(file->commit_keeping_old(old).ok(), c.commits);
    }
    if (c.commits) {
      EXPECT_EQ(test::read_text(path), "new");
    } else {
      EXPECT_TRUE(std::filesystem::is_directory(path)) << "the folder stays";
    }
    if (!c.old_after) {
      EXPECT_FALSE(platform::entry_exists(old));
    } else if (std::string_view(c.old_after) == "/") {
      EXPECT_TRUE(std::filesystem::is_directory(old));
    } else {
      EXPECT_EQ(test::read_text(old), c.old_after);
    }
    const size_t expected = platform::entry_exists(old) ? 2 : 1;
    EXPECT_EQ(names_in(dir.path()).size(), expected) << "nothing else is left behind";
  }
}

// A writer killed at any moment of its commits leaves one of the two files whole under the path,
// never none and never a mix.
TEST(ReplacingFiles, AWriterKeepingOldFilesKilledAtAnyMomentLeavesOneWholeFile) {
  const std::string first(3000, 'a'), second(7000, 'b');
  std::mt19937 rng(7);
  int saw_first = 0, saw_second = 0;
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    test::TempDir dir;
    auto target = dir / "frpc.toml";
    write(target, first);
    auto child = platform::start_process(
        {test::self(), test::helper_args({"replace-keeping-old", platform::path_to_utf8(target), second, first})});
    ASSERT_TRUE(child.ok()) << child.error().message;
    ASSERT_TRUE(
        test::wait_until([&] { return std::filesystem::exists(dir / "frpc.toml.written"); }, std::chrono::seconds(30)))
        << "the writer never wrote";
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(rng)));
    ASSERT_FALSE(child->try_wait().value()) << "the writer ended early";
    ASSERT_TRUE(child->terminate().ok());
    child->wait();
    const std::string now = test::read_text(target);
    ASSERT_TRUE(now == first || now == second) << now.size() << " bytes";
    (now == first ? saw_first : saw_second)++;
    // The new file may stay under its temporary name: killed between naming it and its rename.
    for (const std::string& name : names_in(dir.path()))
      EXPECT_TRUE(name == "frpc.toml" || name == "frpc.toml.old" || name == "frpc.toml.written" ||
                  name.starts_with(".frpc.toml.tmp-"))
          << name;
  }
  EXPECT_GT(saw_first, 0) << "the kill never left the first text";
  EXPECT_GT(saw_second, 0) << "the kill never left the second text";
}

}  // namespace
}  // namespace qm
