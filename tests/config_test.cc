/*
 * Checks how settings are decoded, encoded, located, loaded and saved, against real files,
 * environment variables and child processes. The first tests feed decode_config, the encoders and
 * data_dir from tables of cases. The ConfigStore tests then follow a settings file from
 * load_config or load_settings through settings_notice to write_config or
 * write_config_keeping_old, with a candidate beside the program tried before the one in the data
 * directory. Saves are also made under stress: by another user, on a full tmpfs, and in children
 * killed halfway. These tests read the folder back afterwards, to see that old or new settings
 * stand there whole and no partial copy is left.
 */
#include "config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "platform/env.h"
#include "child_support.h"
#include "platform/file.h"
#include "test_support.h"

namespace qm {
namespace {

using test::read_text;
using test::ScopedEnv;
using test::TempDir;
using test::write_text;

// The keys stand in the same order as the values of the array form used in the cases below. The
// text is 91 bytes long, and the NUL case relies on that number.
const char* kValid = R"({"server":"h","server_port":7000,"token":"t","remote_port":25565,"site":"s","frpc_url":"u"})";

// One input for decode_config and its expected fate. An empty reason_part asks only that the text
// be refused, whatever the message says.
struct DecodeCase {
  const char* name;
  std::string text;
  bool accepted;
  const char* reason_part;  // part of the error's text, when refused
};

TEST(DecodeConfig, FollowsTheFileRules) {
  // Two cases depend on the length of kValid: a NUL put right after its 91 bytes is reported at
  // zero-based offset 91, and the first 40 bytes end just after the key "token", before its colon.
  // Changing kValid means checking both again. In the array cases position decides the field:
  // server, server_port, token, remote_port, site, frpc_url.
  const std::vector<DecodeCase> cases = {
      {"plain object", kValid, true, ""},
      {"white space around", std::string(" \t\r\n") + kValid + "\n\n", true, ""},
      {"keys in another order",
       R"({"frpc_url":"u","site":"s","remote_port":25565,"token":"t","server_port":7000,"server":"h"})", true, ""},
      {"extra keys of any type",
       R"({"note":{"a":[1,{"b":null}]},"server":"h","server_port":7000,"token":"t","x":-1.5,"remote_port":25565,"site":"s","frpc_url":"u"})",
       true, ""},
      {"array of six", R"(["h",7000,"t",25565,"s","u"])", true, ""},
      {"ports 0 and 65535", R"(["h",0,"t",65535,"s","u"])", true, ""},
      {"missing frpc_url", R"({"server":"h","server_port":7000,"token":"t","remote_port":25565,"site":"s"})", false,
       "missing field `frpc_url`"},
      {"key in another case", R"({"Server":"h","server_port":7000,"token":"t","remote_port":25565,"site":"s","frpc_url":"u"})",
       false, "missing field `server`"},
      {"repeated key", R"({"server":"h","server":"h","server_port":7000,"token":"t","remote_port":25565,"site":"s","frpc_url":"u"})",
       false, "duplicate field `server`"},
      {"byte-order mark", std::string("\xEF\xBB\xBF") + kValid, false, "byte-order mark"},
      {"port 70000", R"(["h",70000,"t",25565,"s","u"])", false, "70000"},
      {"negative port", R"(["h",-1,"t",25565,"s","u"])", false, "-1"},
      {"fractional port", R"(["h",7000.5,"t",25565,"s","u"])", false, "floating point"},
      {"port with exponent", R"(["h",7e3,"t",25565,"s","u"])", false, "floating point"},
      {"port 7000.0", R"(["h",7000.0,"t",25565,"s","u"])", false, "floating point"},
      {"quoted port", R"({"server":"h","server_port":"7000","token":"t","remote_port":25565,"site":"s","frpc_url":"u"})",
       false, "string"},
      {"null port", R"(["h",null,"t",25565,"s","u"])", false, "null"},
      {"null token", R"({"server":"h","server_port":7000,"token":null,"remote_port":25565,"site":"s","frpc_url":"u"})",
       false, "null"},
      {"number as text field", R"(["h",7000,5,25565,"s","u"])", false, "integer"},
      {"negative number as text field", R"(["h",7000,-5,25565,"s","u"])", false, "expected a string"},
      {"object as text field", R"(["h",7000,{},25565,"s","u"])", false, "map"},
      {"trailing value", std::string(kValid) + "{}", false, ""},
      {"trailing text", std::string(kValid) + " x", false, ""},
      {"five values", R"(["h",7000,"t",25565,"s"])", false, "invalid length"},
      {"seven values", R"(["h",7000,"t",25565,"s","u","v"])", false, "invalid length"},
      {"a bare string", R"("h")", false, "invalid type"},
      {"truncated", std::string(kValid).substr(0, 40), false, ""},
      {"invalid UTF-8 outside strings", std::string(kValid) + "\xff", false, "UTF-8"},
      {"empty", "", false, ""},
      {"NUL byte after the object", std::string(kValid) + std::string(1, '\0') + "garbage", false,
       "a NUL byte at offset 91"},
      {"NUL byte in front", std::string(1, '\0') + kValid, false, "a NUL byte at offset 0"},
      // -0 is written with a sign like any negative port, and is refused as one, by its own text.
      {"port -0", R"(["h",-0,"t",25565,"s","u"])", false, "integer `-0` for `server_port`"},
      {"-0 as text field", R"(["h",7000,-0,25565,"s","u"])", false, "integer `-0` for `token`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<AppConfig> r = decode_config(c.text);
    // This has to be fatal: the branches below read either the value or the error of r, and with
    // the wrong outcome the one they read would not be there.
    ASSERT_EQ(r.ok(), c.accepted) << (r.ok() ? std::string("accepted") : r.error().message);
    if (r.ok()) {
      EXPECT_EQ(r->server, "h");
      EXPECT_EQ(r->site, "s");
      EXPECT_EQ(r->frpc_url, "u");
    } else {
      // Searching for an empty string gives position 0, not npos, so cases without a reason_part
      // pass here with any message.
      EXPECT_NE(r.error().message.find(c.reason_part), std::string::npos) << r.error().message;
    }
  }
}

TEST(EncodeConfig, WritesTheFileLayoutExactly) {
  AppConfig c{"mc.example.org", 7000, "a\"b\\c\n\t\x01/é", 25565, "https://mc.example.org", "https://x/y.zip"};
  EXPECT_EQ(encode_config_pretty(c),
            "{\n"
            "  \"server\": \"mc.example.org\",\n"
            "  \"server_port\": 7000,\n"
            "  \"token\": \"a\\\"b\\\\c\\n\\t\\u0001/\xC3\xA9\",\n"
            "  \"remote_port\": 25565,\n"
            "  \"site\": \"https://mc.example.org\",\n"
            "  \"frpc_url\": \"https://x/y.zip\"\n"
            "}");
  // The token holds a newline, so this also shows that the compact form escapes it and does not
  // write it raw.
  EXPECT_EQ(encode_config_compact(c).find('\n'), std::string::npos);
  Result<AppConfig> back = decode_config(encode_config_pretty(c));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, c);
}

// The order of preference is APPDATA, USERPROFILE, XDG_DATA_HOME, then .local/share under HOME,
// and the current folder when none is set. An empty XDG_DATA_HOME counts as unset, and an APPDATA
// that is not valid UTF-8 is passed over for the next variable.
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
    // The four variables are given together in each round, so that what the machine running the
    // test has set cannot decide a case. The objects live until the end of the round, past the
    // call to data_dir.
    ScopedEnv a("APPDATA", c.appdata), u("USERPROFILE", c.userprofile), x("XDG_DATA_HOME", c.xdg),
        h("HOME", c.home);
    EXPECT_EQ(data_dir().string(), c.expected);
  }
}

// Points the data directory at a temporary folder and keeps a config.json next to the test
// program out of the way (or puts one there) for one test.
class ConfigStore : public ::testing::Test {
 protected:
  // The file beside the test program lies outside the temporary folder, at a path shared by the
  // tests of this fixture. It is removed both here and in the destructor, so that neither an
  // earlier run that broke off nor the previous test can supply settings to this one.
  ConfigStore()
      : appdata_("APPDATA", dir_.path().string()),
        beside_exe_(platform::executable_path()->parent_path() / "config.json") {
    std::filesystem::remove(beside_exe_);
  }
  ~ConfigStore() override { std::filesystem::remove(beside_exe_); }

  std::filesystem::path in_data_dir() const { return dir_ / "quillmarsh-mc" / "config.json"; }

  // Must stay declared before appdata_, whose initializer takes its path; members are built in the
  // order of declaration, not of the initializer list. It is also destroyed after appdata_, so the
  // folder outlives the variable that points to it.
  TempDir dir_;
  ScopedEnv appdata_;
  std::filesystem::path beside_exe_;
};

// The name is pasted into the JSON without escaping, so it must not contain quotes or backslashes.
// The ports 7001 and 25566 differ from the defaults 7000 and 25565, which keeps a loaded file
// distinct from default_config.
std::string valid_with_server(const std::string& server) {
  return R"({"server":")" + server +
         R"(","server_port":7001,"token":"tok","remote_port":25566,"site":"https://s","frpc_url":"https://u"})";
}

TEST_F(ConfigStore, NoFileGivesTheDefaultsAndWritesNothing) {
  auto [config, path] = load_config();
  EXPECT_EQ(config, default_config());
  EXPECT_EQ(config.server_port, 7000);
  EXPECT_EQ(config.remote_port, 25565);
  EXPECT_EQ(config.token, "");
  EXPECT_EQ(config.server, "frp.example.com");
  EXPECT_EQ(config.site, "https://frp.example.com");
  EXPECT_EQ(config.frpc_url, "https://frp.example.com/frp/frp_0.71.0_linux_amd64.tar.gz");
  // Without a file the path still names the place for the next save, in the data directory.
  // Loading alone must not create that folder, which the next line checks.
  EXPECT_EQ(path, in_data_dir());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "quillmarsh-mc"));
}

TEST_F(ConfigStore, ChoosesTheFirstUsableCandidate) {
  struct Case {
    const char* name;
    std::optional<std::string> beside_exe, in_data_dir;
    std::string expected_server;  // empty: the defaults
    bool expect_beside_exe;
  };
  // Cutting the first five characters leaves text that begins with ver":"exe", which is no JSON
  // value. A broken candidate is treated like an absent one, and when both fail the defaults come
  // with the data directory's path, so a later save does not go beside the program.
  const std::vector<Case> cases = {
      {"beside the program wins", valid_with_server("exe"), valid_with_server("data"), "exe", true},
      {"broken beside the program falls through", valid_with_server("exe").substr(5), valid_with_server("data"),
       "data", false},
      {"only the data directory", std::nullopt, valid_with_server("data"), "data", false},
      {"both broken", "{", "\xEF\xBB\xBF" + valid_with_server("data"), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(beside_exe_);
    std::filesystem::remove(in_data_dir());
    if (c.beside_exe) write_text(beside_exe_, *c.beside_exe);
    if (c.in_data_dir) write_text(in_data_dir(), *c.in_data_dir);
    auto [config, path] = load_config();
    EXPECT_EQ(config.server, c.expected_server.empty() ? default_config().server : c.expected_server);
    EXPECT_EQ(path, c.expect_beside_exe ? beside_exe_ : in_data_dir());
  }
}

std::string utf8(const std::filesystem::path& p) { return platform::path_to_utf8(p); }

TEST_F(ConfigStore, FilesPassedOverAreToldWithTheirReasons) {
  // A comma before the closing brace is enough to make the file unreadable. The reason is taken
  // from decode_config itself, so the notices are compared with whatever the decoder says and not
  // with a copy of its wording.
  std::string trailing_comma = valid_with_server("data");
  trailing_comma.insert(trailing_comma.size() - 1, ",");
  const std::string comma_reason = decode_config(trailing_comma).error().message;
  const std::string data = utf8(in_data_dir()), exe = utf8(beside_exe_);
  enum class Entry { none, valid, broken, folder, dangling_link };
  // The notice is a fragment to be found in the full text, while keep_as must match exactly.
  // Without a notice nothing further is checked. A notice without keep_as means that the data
  // directory holds no unreadable file to move aside before saving.
  struct Case {
    const char* name;
    Entry beside_exe, in_data_dir;
    bool earlier_broken_copy;  // a config.json.broken stands in the data directory already
    std::optional<std::string> notice;
    std::optional<std::string> keep_as;
  };
  const std::vector<Case> cases = {
      {"nothing there", Entry::none, Entry::none, false, std::nullopt, std::nullopt},
      {"a valid file", Entry::none, Entry::valid, false, std::nullopt, std::nullopt},
      {"a broken file in the data directory", Entry::none, Entry::broken, false,
       "设置文件 " + data + " 无法读取：" + comma_reason + "。现用默认设置；旧文件不会被覆盖，保存设置时将保留为 " +
           data + ".broken。",
       data + ".broken"},
      {"an earlier copy is not written over", Entry::none, Entry::broken, true, "保留为 " + data + ".broken.2。",
       data + ".broken.2"},
      {"a folder named config.json", Entry::none, Entry::folder, false,
       "无法读取：not a regular file but a folder。", data + ".broken"},
      {"a link that leads nowhere", Entry::none, Entry::dangling_link, false, "无法读取：No such file or directory。",
       data + ".broken"},
      {"broken beside the program, the data directory's used", Entry::broken, Entry::valid, false,
       "设置文件 " + exe + " 无法读取：" + comma_reason + "。该文件保持原样；设置保存到 " + data + "。", std::nullopt},
      {"broken beside the program, nothing else", Entry::broken, Entry::none, false,
       "该文件保持原样；现用默认设置，设置保存到 " + data + "。", std::nullopt},
      {"broken in both places", Entry::broken, Entry::broken, false,
       "设置保存到 " + data + "。设置文件 " + data + " 无法读取", data + ".broken"},
  };
  // Puts one kind of entry at a path. The parent folder is made even for Entry::none, so those
  // cases have a folder without a file. The link's target, elsewhere, is not created by this test,
  // which is what makes it dangle.
  auto make = [&](const std::filesystem::path& path, Entry entry) {
    std::filesystem::create_directories(path.parent_path());
    if (entry == Entry::valid) write_text(path, valid_with_server("data"));
    if (entry == Entry::broken) write_text(path, trailing_comma);
    if (entry == Entry::folder) std::filesystem::create_directory(path);
    if (entry == Entry::dangling_link) std::filesystem::create_symlink(dir_ / "elsewhere", path);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(beside_exe_);
    // The whole folder goes, not just config.json, because an earlier round may have left a
    // directory, a link or a .broken copy that would change the name chosen for keep_as.
    std::filesystem::remove_all(dir_ / "quillmarsh-mc");
    make(beside_exe_, c.beside_exe);
    make(in_data_dir(), c.in_data_dir);
    if (c.earlier_broken_copy) write_text(dir_ / "quillmarsh-mc" / "config.json.broken", "an earlier one");
    LoadedSettings loaded = load_settings();
    // None of the cases puts a valid file beside the program, so path is the data directory's each
    // time, and only the entry there decides between loaded settings and defaults.
    EXPECT_EQ(loaded.path, in_data_dir());
    EXPECT_EQ(loaded.config.server, c.in_data_dir == Entry::valid ? "data" : default_config().server);
    EXPECT_EQ(loaded.defaults, c.in_data_dir != Entry::valid);
    std::optional<SettingsNotice> notice = settings_notice(loaded);
    ASSERT_EQ(notice.has_value(), c.notice.has_value());
    if (!notice) continue;
    EXPECT_NE(notice->text.find(*c.notice), std::string::npos) << notice->text;
    EXPECT_EQ(notice->keep_as ? std::optional<std::string>(utf8(*notice->keep_as)) : std::nullopt, c.keep_as);
  }
  // Telling reads only: every file is where and as it was.
  EXPECT_EQ(read_text(beside_exe_), trailing_comma);
  // Clearing happens at the start of a round, so the files of the last case, broken in both
  // places, are still there. The copy named in its notice must not exist yet: it is made by the
  // save, not by the announcement.
  EXPECT_EQ(read_text(in_data_dir()), trailing_comma);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "quillmarsh-mc" / "config.json.broken"));
}

// Follows one unreadable file from the notice to the save. The name .broken is occupied from the
// start, so the notice offers .broken.2, and the first save must use just that name.
TEST_F(ConfigStore, ABrokenFileIsKeptBesideTheFirstSave) {
  const std::string broken = R"({"server":"mine","server_port":7001,"token":"tok","remote_port":25566,"site":"https://s","frpc_url":"https://u",})";
  const std::filesystem::path folder = dir_ / "quillmarsh-mc", path = in_data_dir();
  write_text(path, broken);
  write_text(folder / "config.json.broken", "an earlier one");
  std::optional<SettingsNotice> notice = settings_notice(load_settings());
  ASSERT_TRUE(notice && notice->keep_as);
  ASSERT_EQ(*notice->keep_as, folder / "config.json.broken.2");

  AppConfig next = default_config();
  next.token = "new";
  // Three results are checked: the new settings stand at path, the old bytes stand under the
  // announced name, and the earlier copy is unchanged.
  ASSERT_TRUE(write_config_keeping_old(next, path, *notice->keep_as).ok());
  EXPECT_EQ(read_text(path), encode_config_pretty(next));
  EXPECT_EQ(read_text(folder / "config.json.broken.2"), broken);
  EXPECT_EQ(read_text(folder / "config.json.broken"), "an earlier one");

  // The announced name taken meanwhile: the next free one, nothing written over.
  write_text(path, broken);
  // By now .broken and .broken.2 exist from the steps above. With .broken.3 taken as well, the
  // save asked to use .broken.3 has to go on to .broken.4.
  write_text(folder / "config.json.broken.3", "taken meanwhile");
  ASSERT_TRUE(write_config_keeping_old(next, path, folder / "config.json.broken.3").ok());
  EXPECT_EQ(read_text(folder / "config.json.broken.3"), "taken meanwhile");
  EXPECT_EQ(read_text(folder / "config.json.broken.4"), broken);

  // The old file gone by the time of the save: the save goes on.
  std::filesystem::remove(path);
  ASSERT_TRUE(write_config_keeping_old(next, path, folder / "config.json.broken.9").ok());
  EXPECT_FALSE(std::filesystem::exists(folder / "config.json.broken.9"));
  EXPECT_EQ(read_text(path), encode_config_pretty(next));

  struct stat st;
  // The mode is checked after several saves through write_config_keeping_old, which must leave the
  // file readable by its owner alone, as write_config does.
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConfigStore, SaveCreatesTheFolderAndDropsExtraKeys) {
  // AppConfig has no place for the key "comment", so loading drops it and the save cannot bring it
  // back.
  write_text(in_data_dir(), R"({"comment":"mine","server":"h","server_port":1,"token":"t","remote_port":2,"site":"s","frpc_url":"u"})");
  auto [config, path] = load_config();
  ASSERT_EQ(config.server, "h");
  // The folder is removed after loading, so write_config has to create it again before it can
  // write.
  std::filesystem::remove_all(dir_ / "quillmarsh-mc");
  ASSERT_TRUE(write_config(config, path).ok());
  std::string saved = read_text(path);
  EXPECT_EQ(saved, encode_config_pretty(config));
  EXPECT_EQ(saved.find("comment"), std::string::npos);
  EXPECT_EQ(saved.back(), '}');
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds the token";
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);
}

TEST_F(ConfigStore, SaveFailureReportsTheSystemsError) {
  // A file where the folder should be: the folder cannot be made.
  write_text(dir_ / "blocker", "x");
  // The parent, blocker, is a regular file, so the system answers ENOTDIR, which is 20 on Linux.
  // The message is the system's own text, and describe_with_code adds the number to it.
  Status s = write_config(default_config(), dir_ / "blocker" / "config.json");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "Not a directory");
  EXPECT_EQ(describe_with_code(s.error()), "Not a directory (os error 20)");
}

// Runs `body` in a child process as the unprivileged user "nobody" and gives its exit code.
template <class F>
int as_nobody(F body) {
  pid_t pid = fork();
  if (pid == 0) {
    // The group has to change first: once setuid has given up root, setgid to another group would
    // be refused. The child leaves through _exit so that it does not run the parent's exit
    // handlers or flush its copied output buffers.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

TEST_F(ConfigStore, ReadOnlyFolderWithWritableFileIsOverwrittenInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  std::filesystem::path folder = dir_ / "ro";
  std::filesystem::create_directories(folder);
  // The other user must be able to pass through the temporary folder to reach the file. The folder
  // ro itself stays root's, so nobody can open the file there but cannot create a second one
  // beside it.
  std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);
  std::filesystem::path file = folder / "config.json";
  write_text(file, valid_with_server("old"));
  // Owning the file is what lets nobody write it. With no way to put a new file in the folder, the
  // save can succeed only by writing over this one.
  ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
  AppConfig next = *decode_config(valid_with_server("new"));
  EXPECT_EQ(as_nobody([&] { return write_config(next, file).ok() ? 0 : 1; }), 0);
  EXPECT_EQ(read_text(file), encode_config_pretty(next));

  // Neither the folder nor the file writable: the system's error, and the file unchanged.
  ASSERT_EQ(chown(file.c_str(), 0, 0), 0);
  // The child gives 0 only for a refusal with exactly permission_denied; a save that went through
  // and any other error both give 1.
  EXPECT_EQ(as_nobody([&] {
              Status s = write_config(default_config(), file);
              return !s.ok() && s.error().code == std::errc::permission_denied ? 0 : 1;
            }),
            0);
  EXPECT_EQ(read_text(file), encode_config_pretty(next));
}

// The two configs differ in letter and length, 200000 against 300000 characters, so a file cut
// short or mixed from both would either fail to decode or equal neither.
TEST_F(ConfigStore, KilledWhileSavingLeavesOldOrNewSettingsWhole) {
  std::filesystem::path path = in_data_dir();
  AppConfig a = default_config(), b = default_config();
  a.token = std::string(200000, 'a');
  b.token = std::string(300000, 'b');
  // A complete file has to exist before the first round, otherwise a child killed before its first
  // save finished would leave nothing to read.
  ASSERT_TRUE(write_config(a, path).ok());
  std::mt19937 rng(42);
  int saw_a = 0, saw_b = 0;
  for (int round = 0; round < 60; ++round) {
    pid_t pid = fork();
    if (pid == 0) {
      // The loop has no end of its own, so only the signal stops the child. It starts with b,
      // since i is 0, and then alternates.
      for (int i = 0;; ++i) (void)write_config(i % 2 ? a : b, path);
    }
    // The wait of 0.2 to 20 ms lets the kill fall at different points of a save. The fixed seed
    // repeats the same waits on each run, though where the child is by then still depends on the
    // scheduler.
    usleep(std::uniform_int_distribution<int>(200, 20000)(rng));
    kill(pid, SIGKILL);
    // Waiting for the child's end before reading makes sure that no write is still going on while
    // the file is judged.
    waitpid(pid, nullptr, 0);
    Result<AppConfig> now = decode_config(read_text(path));
    ASSERT_TRUE(now.ok()) << "round " << round << ": " << now.error().message;
    ASSERT_TRUE(*now == a || *now == b);
    (*now == a ? saw_a : saw_b)++;
  }
  EXPECT_GT(saw_a + saw_b, 0);
}

TEST_F(ConfigStore, KilledWhileWritingLeavesNothingBehind) {
  // A writer killed in the middle of a large file (the tunnel client, unpacked as the window is
  // closed) must not leave its partial copy in the folder.
  std::filesystem::path folder = dir_ / "quillmarsh-mc";
  std::filesystem::create_directories(folder);
  write_text(folder / "frpc", "old client");
  // The byte sent through this pipe tells the parent that 4 MiB have been appended, so the kill
  // comes when the new file has content but has not yet taken the place of the old one.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    Result<platform::ReplacingFile> file = platform::ReplacingFile::create(folder / "frpc", platform::FileKind::program);
    if (!file || !file->append(std::string(4 << 20, 'x'))) _exit(1);
    (void)!write(ready[1], "w", 1);
    // Keeps the ReplacingFile alive until the signal comes. SIGKILL runs no destructors, so what
    // the folder looks like afterwards cannot be owed to cleanup code in the child.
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
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // The listing would show a leftover under whatever name it had; the one entry must be the old
  // client, with its old content.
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
    // 64 KiB are 16 pages of 4 KiB. The mode 0755 lets nobody enter and read, but leaves creating
    // files at the top to root.
    if (mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    mounted_ = true;
  }
  ~TinyDisk() override {
    // This body runs before the members are destroyed, so the mount is gone before dir_ goes.
    // MNT_DETACH takes it out of the tree even if something on it is still open. When SetUp
    // skipped before mounting, mounted_ is false and there is nothing to undo.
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
    // The size is rounded down to whole pages before some are given back. On an otherwise empty
    // disk the filler reaches 65536 bytes, and fill_leaving(2) cuts it to 57344, which leaves 8192
    // free.
    ASSERT_EQ(ftruncate(fd, size / 4096 * 4096 - pages * 4096), 0);
    close(fd);
  }
  void empty_the_filler() { std::filesystem::remove(disk_ / "filler"); }

  std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // A directory is listed in no particular order, so the names are sorted to compare equal to a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Old settings of three pages, new ones of six.
  static AppConfig settings(char mark, size_t token_size) {
    AppConfig c = default_config();
    c.token = std::string(token_size, mark);
    return c;
  }
  // With about 200 bytes for the other fields, the files come to some 8200 and 24200 bytes, just
  // over two pages and just under six. The tests' fill_leaving(2) counts on these sizes.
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
  // The new file needs six pages beside the old one and two are free, so writing the replacement
  // runs out of room while config.json is still untouched.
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
  // The file starts out readable by others, so the 0600 found at the end must come from the save.
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  fill_leaving(2);
  // Even with the three pages the file already has, two free ones make five, one short of the six
  // needed. The shortage must show before the first old byte is overwritten, as there is no second
  // copy to fall back on.
  EXPECT_EQ(save_as_nobody(new_, path), "No space left on device (os error 28)");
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
  // Two free pages cannot take the six of the new settings. The new file is therefore written
  // before the old one is renamed, and the failure leaves one entry, under its old name.
  Status full = write_config_keeping_old(new_, path, folder / "config.json.broken");
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().code.value(), ENOSPC);
  EXPECT_TRUE(read_text(path) == broken) << "the broken file, as it was";
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"config.json"});
  empty_the_filler();

  // A folder nobody may write, a file nobody may: never over the old file in place.
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  // Here nobody owns the file and could write it, the situation in which write_config goes over it
  // in place. write_config_keeping_old must refuse instead, because that would destroy the only
  // copy of the unreadable settings.
  test::ChildOutcome locked = test::run_in_child(
      [&] {
        if (setgid(65534) != 0 || setuid(65534) != 0) return std::string("cannot become nobody");
        Status s = write_config_keeping_old(new_, path, folder / "config.json.broken");
        return s ? std::string("saved") : s.error().message;
      },
      std::chrono::seconds(10));
  ASSERT_TRUE(locked.finished) << locked.trouble;
  EXPECT_EQ(locked.output, "无法读取的旧设置文件不会被覆盖，而它旁边无法新建文件：Permission denied");
  EXPECT_TRUE(read_text(path) == broken) << "the broken file, as it was";
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"config.json"});

  // Back as root and with the filler gone, the same call goes through: the old bytes move to
  // .broken and the new settings take their place.
  ASSERT_TRUE(write_config_keeping_old(new_, path, folder / "config.json.broken").ok());
  EXPECT_EQ(holds(path), "the new settings");
  EXPECT_TRUE(read_text(folder / "config.json.broken") == broken) << "kept whole";
}

}  // namespace
}  // namespace qm
