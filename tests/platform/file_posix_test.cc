// The platform's file facility on real files, named pipes, devices and links.
#include "mc-core/platform/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "tests/support/child_support.h"
#include "tests/support/test_support.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::read_text;
using test::TempDir;
using test::write_text;

// One kind of entry and what reading it must give. The make function creates it at the path it is
// handed, and refused_because is the last part of the expected message.
struct OddFile {
  const char* name;
  std::function<void(const std::filesystem::path&)> make;
  const char* refused_because;  // nullptr: read as a file
};

// What the two readers make of the path, in a child: a reader that blocks or reads without end
// shows as a child that never finishes or dies.
std::string read_both(const std::filesystem::path& path) {
  // The child hands back a single string, so success and failure are told apart by a prefix, and
  // the two readers' answers stand on separate lines.
  auto describe = [](const Result<std::string>& r) { return r ? "read:" + r.value() : "refused:" + r.error().message; };
  return describe(platform::read_whole_file(path, 1 << 20)) + "\n" + describe(platform::read_file_tail(path, 65536));
}

// The data folder holds the token and the run's secret: every folder made for it is the owner's
// alone, whatever the umask lets through; a folder that was there already keeps its mode.
TEST(Folders, EveryFolderMadeIsTheOwnersAlone) {
  TempDir dir;
  std::filesystem::create_directory(dir / "there");
  std::filesystem::permissions(dir / "there", std::filesystem::perms(0755));
  const mode_t umask_before = ::umask(0);
  Status made = platform::create_directories(dir / "there" / "quillmarsh-mc" / "checkup");
  ::umask(umask_before);
  ASSERT_TRUE(made.ok()) << made.error().message;
  auto mode = [](const std::filesystem::path& p) {
    return static_cast<unsigned>(std::filesystem::status(p).permissions());
  };
  EXPECT_EQ(mode(dir / "there"), 0755u) << "left as it was";
  EXPECT_EQ(mode(dir / "there" / "quillmarsh-mc"), 0700u);
  EXPECT_EQ(mode(dir / "there" / "quillmarsh-mc" / "checkup"), 0700u);
}

TEST(ReadFile, TakesOnlyRegularFilesAndNeverWaits) {
  TempDir dir;
  write_text(dir / "plain", "abc");
  const std::vector<OddFile> cases = {
      {"a regular file", [](auto& p) { write_text(p, "abc"); }, nullptr},
      {"a link to a regular file", [&](auto& p) { std::filesystem::create_symlink(dir / "plain", p); }, nullptr},
      {"a named pipe without a writer", [](auto& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, "命名管道"},
      {"a link to a named pipe",
       [&](auto& p) {
         ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
         std::filesystem::create_symlink(dir / "pipe", p);
       },
       "命名管道"},
      {"a link to /dev/zero", [](auto& p) { std::filesystem::create_symlink("/dev/zero", p); }, "字符设备"},
      {"a folder", [](auto& p) { std::filesystem::create_directory(p); }, "文件夹"},
  };
  int serial = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::path path = dir / ("case-" + std::to_string(serial++));
    std::filesystem::remove(dir / "pipe");
    c.make(path);
    test::ChildOutcome read = test::run_in_child([&] { return read_both(path); }, 10s);
    ASSERT_TRUE(read.finished) << read.trouble;
    if (!c.refused_because) {
      EXPECT_EQ(read.output, "read:abc\nread:abc");
    } else {
      const std::string refusal = std::string("refused:不是普通文件，而是") + c.refused_because;
      EXPECT_EQ(read.output, refusal + "\n" + refusal);
    }
  }
}

TEST(ReadFile, ReadsWithinItsBound) {
  TempDir dir;
  write_text(dir / "exact", std::string(1000, 'x'));
  write_text(dir / "over", std::string(1001, 'x'));
  Result<std::string> exact = platform::read_whole_file(dir / "exact", 1000);
  ASSERT_TRUE(exact.ok()) << exact.error().message;
  EXPECT_EQ(exact->size(), 1000u);
  Result<std::string> over = platform::read_whole_file(dir / "over", 1000);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message, "文件超过 1000 字节");

  std::string log;
  for (int i = 0; i < 20000; ++i) log += "line " + std::to_string(i) + "\n";
  write_text(dir / "log", log);
  Result<std::string> tail = platform::read_file_tail(dir / "log", 65536);
  ASSERT_TRUE(tail.ok());
  EXPECT_EQ(*tail, log.substr(log.size() - 65536));

  Result<std::string> missing = platform::read_whole_file(dir / "missing", 1000);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code.value(), ENOENT);
}

TEST(RenameNoReplace, ClaimsOnlyAFreeName) {
  TempDir dir;
  write_text(dir / "a", "old");
  write_text(dir / "taken", "someone else's");
  // A plain POSIX rename would silently replace the target, so the refusal and both unchanged
  // contents are checked.
  Status refused = platform::rename_no_replace(dir / "a", dir / "taken");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code.value(), EEXIST);
  EXPECT_EQ(read_text(dir / "a"), "old");
  EXPECT_EQ(read_text(dir / "taken"), "someone else's");

  ASSERT_TRUE(platform::rename_no_replace(dir / "a", dir / "b").ok());
  EXPECT_FALSE(platform::entry_exists(dir / "a"));
  EXPECT_EQ(read_text(dir / "b"), "old");

  // A link moves as a link; what it leads to stays where it is.
  std::filesystem::create_symlink("/dev/zero", dir / "link");
  ASSERT_TRUE(platform::rename_no_replace(dir / "link", dir / "link.kept").ok());
  EXPECT_EQ(std::filesystem::read_symlink(dir / "link.kept"), "/dev/zero");
  EXPECT_TRUE(platform::entry_exists(dir / "link.kept"));
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  // std::filesystem::exists follows links and would answer false here, so entry_exists has to look
  // at the link itself.
  EXPECT_TRUE(platform::entry_exists(dir / "dangling")) << "a link that leads nowhere still stands";
}

// A link planted under the path or under the old file's name redirects nothing: it is moved or
// removed as the entry it is, and the file it leads to keeps its text.
TEST(KeepingTheOldFile, LinksAreNeverFollowed) {
  struct Case {
    const char* name;
    bool link_in_place;  // else under the old file's name, left there as if by an earlier write
  };
  for (const Case& c : {Case{"a link in place", true}, Case{"a link under the old file's name", false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "frpc.toml", old = dir / ".frpc.toml.replaced", victim = dir / "victim";
    write_text(victim, "someone else's");
    if (c.link_in_place) {
      std::filesystem::create_symlink(victim, path);
    } else {
      write_text(path, "old");
      std::filesystem::create_symlink(victim, old);
    }
    auto file = platform::ReplacingFile::create(path, platform::FileKind::private_data, platform::Flush::not_needed);
    ASSERT_TRUE(file.ok()) << file.error().message;
    ASSERT_TRUE(file->append("auth.token = \"secret\"").ok());
    ASSERT_TRUE(file->commit_keeping_old(old).ok());

    EXPECT_EQ(read_text(victim), "someone else's");
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "a file of its own took the name";
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read_text(path), "auth.token = \"secret\"");
    if (c.link_in_place) {
      EXPECT_EQ(std::filesystem::read_symlink(old), victim) << "the link itself was set aside";
    } else {
      ASSERT_EQ(lstat(old.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(read_text(old), "old");
    }
    std::filesystem::remove(old);
    EXPECT_EQ(read_text(victim), "someone else's") << "removing the old name removes no file it led to";
  }
}

}  // namespace
}  // namespace qm
