// The settings store where only POSIX can set the scene: the XDG and home fallbacks, another
// user, a writer killed by a signal, a tiny disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "tests/support/child_support.h"
#include "mc-core/config.h"
#include "mc-core/platform/env.h"
#include "mc-core/platform/file.h"
#include "tests/support/settings_fixtures.h"
#include "tests/support/test_support.h"

namespace qm {
namespace {

using namespace settings_fixtures;

using test::read_text;
using test::ScopedEnv;
using test::TempDir;
using test::write_text;

TEST(DataDir, FollowsTheEnvironment) {
  struct Case {
    std::optional<std::string> appdata, userprofile, xdg, home;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"/a", "/u", "/x", "/h", "/a/quillmarsh-mc"},
      {std::nullopt, "/u", "/x", "/h", "/u/quillmarsh-mc"},
      {std::nullopt, std::nullopt, "/x", "/h", "/x/quillmarsh-mc"},
      {std::nullopt, std::nullopt, std::nullopt, "/h", "/h/.local/share/quillmarsh-mc"},
      {std::nullopt, std::nullopt, "", "/h", "/h/.local/share/quillmarsh-mc"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "./quillmarsh-mc"},
      {std::string("/bad\xff"), "/u", std::nullopt, std::nullopt, "/u/quillmarsh-mc"},
  };
  for (const auto& c : cases) {
    ScopedEnv a("APPDATA", c.appdata), u("USERPROFILE", c.userprofile), x("XDG_DATA_HOME", c.xdg), h("HOME", c.home);
    EXPECT_EQ(data_dir().string(), c.expected);
  }
}

// Runs `body` in a child process as the unprivileged user "nobody" and gives its exit code.
template <class F>
int as_nobody(F body) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

TEST_F(ConfigStore, ReadOnlyFolderWithWritableFileIsOverwrittenInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as the user nobody; running as uid " << geteuid();
  std::filesystem::path folder = dir_ / "ro";
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);
  std::filesystem::path file = folder / "config.json";
  write_text(file, valid_with_server("old"));
  ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
  AppConfig next = *decode_config(valid_with_server("new"));
  EXPECT_EQ(as_nobody([&] { return write_config(next, file).ok() ? 0 : 1; }), 0);
  EXPECT_EQ(read_text(file), encode_config_pretty(next));

  // Neither the folder nor the file writable: the system's error, and the file unchanged.
  ASSERT_EQ(chown(file.c_str(), 0, 0), 0);
  EXPECT_EQ(as_nobody([&] {
              Status s = write_config(default_config(), file);
              return !s.ok() && s.error().code == std::errc::permission_denied ? 0 : 1;
            }),
            0);
  EXPECT_EQ(read_text(file), encode_config_pretty(next));
}

// The page saves before every switch-on, mostly what the file holds already: then the file is
// left alone. Anything else is written anew (a new file renamed into place), owner-only.
TEST_F(ConfigStore, ASaveOfWhatThePrivateFileHoldsLeavesItAlone) {
  const std::filesystem::path path = in_data_dir();
  AppConfig settings = default_config(), changed = default_config();
  changed.token = "another-token";
  const std::string bytes = encode_config_pretty(settings);
  struct Case {
    const char* what;
    std::string on_disk;
    mode_t mode;
    AppConfig saved;
    bool rewritten;
  };
  const std::vector<Case> cases = {
      {"the same settings", bytes, 0600, settings, false},
      {"a changed setting", bytes, 0600, changed, true},
      {"the same settings in another layout", bytes + "\n", 0600, settings, true},
      {"the same settings in a file others may read", bytes, 0644, settings, true},
      {"the same settings in a file that is not the owner's alone to write", bytes, 0620, settings, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(path);
    write_text(path, c.on_disk);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    struct stat before {
    }, after{};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    ASSERT_TRUE(write_config(c.saved, path).ok());
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(read_text(path), encode_config_pretty(c.saved));
    EXPECT_EQ(after.st_ino != before.st_ino, c.rewritten) << "a new file took the name";
    EXPECT_EQ(after.st_mode & 07777, c.rewritten ? 0600u : c.mode);
  }
}

TEST_F(ConfigStore, KilledWhileSavingLeavesOldOrNewSettingsWhole) {
  std::filesystem::path path = in_data_dir();
  AppConfig a = default_config(), b = default_config();
  a.token = std::string(200000, 'a');
  b.token = std::string(300000, 'b');
  ASSERT_TRUE(write_config(a, path).ok());
  std::mt19937 rng(42);
  int saw_a = 0, saw_b = 0;
  for (int round = 0; round < 60; ++round) {
    // The writer saves b, a, b, ... and says so after each save; it is killed once it has
    // finished one to three saves, at once or up to 2 ms later, somewhere in the next one.
    int done[2];
    ASSERT_EQ(pipe(done), 0);
    pid_t pid = fork();
    if (pid == 0) {
      close(done[0]);
      for (int i = 0;; ++i) {
        (void)write_config(i % 2 ? a : b, path);
        (void)!write(done[1], "s", 1);
      }
    }
    close(done[1]);
    const int saves = std::uniform_int_distribution<int>(1, 3)(rng);
    for (int finished = 0; finished < saves; ++finished) {
      pollfd p{done[0], POLLIN, 0};
      char byte;
      ASSERT_TRUE(poll(&p, 1, 30000) == 1 && read(done[0], &byte, 1) == 1)
          << "round " << round << ": no save within 30 s";
    }
    if (round % 2) usleep(std::uniform_int_distribution<int>(0, 2000)(rng));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(done[0]);
    Result<AppConfig> now = decode_config(read_text(path));
    ASSERT_TRUE(now.ok()) << "round " << round << ": " << now.error().message;
    ASSERT_TRUE(*now == a || *now == b);
    (*now == a ? saw_a : saw_b)++;
  }
  // Killed after an odd or an even number of saves: both settings were found whole.
  EXPECT_GT(saw_a, 0) << "the kill never left the first settings";
  EXPECT_GT(saw_b, 0) << "the kill never left the second settings";
}

TEST_F(ConfigStore, KilledWhileWritingLeavesNothingBehind) {
  // A writer killed in the middle of a large file (the tunnel client, unpacked as the window is
  // closed) must not leave its partial copy in the folder.
  std::filesystem::path folder = dir_ / "quillmarsh-mc";
  std::filesystem::create_directories(folder);
  write_text(folder / "frpc", "old client");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    Result<platform::ReplacingFile> file =
        platform::ReplacingFile::create(folder / "frpc", platform::FileKind::program);
    if (!file || !file->append(std::string(4 << 20, 'x'))) _exit(1);
    (void)!write(ready[1], "w", 1);
    pause();
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the writer failed before it was killed";
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"frpc"});
  EXPECT_EQ(read_text(folder / "frpc"), "old client");
}

// A folder on a tmpfs of 64 KiB, where "no space" comes after a few pages; the test folder is
// open to others, so that the user "nobody" reaches it.
class TinyDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs and to act as another user";
    std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
    disk_ = dir_ / "disk";
    std::filesystem::create_directory(disk_);
    if (mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    mounted_ = true;
  }
  ~TinyDisk() override {
    if (mounted_) umount2(disk_.c_str(), MNT_DETACH);
  }

  // Fills the disk with one file, then frees `pages` pages of it again.
  void fill_leaving(int pages) {
    int fd = open((disk_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::string page(4096, 'f');
    off_t size = 0;
    for (ssize_t n; (n = write(fd, page.data(), page.size())) > 0;) size += n;
    ASSERT_EQ(errno, ENOSPC);
    ASSERT_EQ(ftruncate(fd, size / 4096 * 4096 - pages * 4096), 0);
    close(fd);
  }
  void empty_the_filler() { std::filesystem::remove(disk_ / "filler"); }

  std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Old settings of three pages, new ones of six.
  static AppConfig settings(char mark, size_t token_size) {
    AppConfig c = default_config();
    c.token = std::string(token_size, mark);
    return c;
  }
  const AppConfig old_ = settings('o', 8000), new_ = settings('n', 24000);

  // Which settings a file holds, in a word (the texts are too long to print).
  std::string holds(const std::filesystem::path& path) const {
    std::string text = read_text(path);
    if (text == encode_config_pretty(old_)) return "the old settings";
    if (text == encode_config_pretty(new_)) return "the new settings";
    return "something else, " + std::to_string(text.size()) + " bytes";
  }

  TempDir dir_;
  std::filesystem::path disk_;
  bool mounted_ = false;
};

// Saves as "nobody" in a child; the text of the outcome.
std::string save_as_nobody(const AppConfig& config, const std::filesystem::path& path) {
  test::ChildOutcome saved = test::run_in_child(
      [&] {
        if (setgid(65534) != 0 || setuid(65534) != 0) return std::string("cannot become nobody");
        Status s = write_config(config, path);
        return s ? std::string("saved") : describe_with_code(s.error());
      },
      std::chrono::seconds(10));
  return saved.finished ? saved.output : saved.trouble;
}

TEST_F(TinyDisk, AFullDiskKeepsTheOldSettingsWhole) {
  std::filesystem::path folder = disk_ / "settings", path = folder / "config.json";
  ASSERT_TRUE(write_config(old_, path).ok());
  fill_leaving(2);
  Status s = write_config(new_, path);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code.value(), ENOSPC);
  EXPECT_EQ(holds(path), "the old settings");
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"config.json"}) << "no partial copy is left";
  empty_the_filler();
  ASSERT_TRUE(write_config(new_, path).ok());
  EXPECT_EQ(holds(path), "the new settings");
}

TEST_F(TinyDisk, InPlaceSaveReservesItsRoomAndMakesTheFileOwnerOnly) {
  // Nobody may write the file but not the folder: the save can only go over the file itself.
  std::filesystem::path folder = disk_ / "locked", path = folder / "config.json";
  std::filesystem::create_directory(folder);
  write_text(path, encode_config_pretty(old_));
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  fill_leaving(2);
  // The player reads what to do; the system's words follow as the detail.
  EXPECT_EQ(save_as_nobody(new_, path),
            "磁盘空间不足：请在这个磁盘上清理出一些空间，然后再试（系统原话：No space left on device (os error 28)）");
  EXPECT_EQ(holds(path), "the old settings");
  Result<AppConfig> still = decode_config(read_text(path));
  ASSERT_TRUE(still.ok());
  EXPECT_EQ(*still, old_);

  empty_the_filler();
  EXPECT_EQ(save_as_nobody(new_, path), "saved");
  EXPECT_EQ(holds(path), "the new settings");
  // Shorter settings over longer ones: nothing of the longer is left behind them.
  EXPECT_EQ(save_as_nobody(old_, path), "saved");
  EXPECT_EQ(holds(path), "the old settings");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds the token";
}

TEST_F(TinyDisk, ABrokenFileIsNeverWrittenOver) {
  const std::string broken = "{\"server\":\"mine\",\"token\":\"" + std::string(8000, 'o') + "\",}";
  std::filesystem::path folder = disk_ / "settings", path = folder / "config.json";
  write_text(path, broken);

  // No room for the new file: the save fails before the old one moves.
  fill_leaving(2);
  Status full = write_config_keeping_old(new_, path, folder / "config.json.broken");
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().code.value(), ENOSPC);
  EXPECT_TRUE(read_text(path) == broken) << "the broken file, as it was";
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"config.json"});
  empty_the_filler();

  // A folder nobody may write, a file nobody may: never over the old file in place.
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  test::ChildOutcome locked = test::run_in_child(
      [&] {
        if (setgid(65534) != 0 || setuid(65534) != 0) return std::string("cannot become nobody");
        Status s = write_config_keeping_old(new_, path, folder / "config.json.broken");
        return s ? std::string("saved") : s.error().message;
      },
      std::chrono::seconds(10));
  ASSERT_TRUE(locked.finished) << locked.trouble;
  EXPECT_EQ(locked.output,
            "无法读取的旧设置文件不会被覆盖，而它旁边无法新建文件：没有权限：请确认当前账户可以写入这个文件夹、"
            "安全软件没有拦截，然后再试");
  EXPECT_TRUE(read_text(path) == broken) << "the broken file, as it was";
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"config.json"});

  ASSERT_TRUE(write_config_keeping_old(new_, path, folder / "config.json.broken").ok());
  EXPECT_EQ(holds(path), "the new settings");
  EXPECT_TRUE(read_text(folder / "config.json.broken") == broken) << "kept whole";
}

}  // namespace
}  // namespace qm
