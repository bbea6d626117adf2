/*
 * Checks how settings text becomes an AppConfig and back, and how that text is found, loaded and
 * saved on disk. The first tests work on strings alone: decoding by a table of accepted and
 * refused texts, and encoding against an exact layout. The ConfigStore tests place files beside
 * the program and in the data directory, call load_settings(), and compare the chosen path, the
 * values and the notice about unreadable files. The saving tests then pass a path, and where an
 * old file must be kept also the name the notice announced, to the write functions and read the
 * folder back. Table rows share one fixture folder, so each loop clears it before setting up the
 * next row.
 */
#include "mc-core/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "mc-core/platform/env.h"
#include "mc-core/platform/file.h"
#include "tests/support/settings_fixtures.h"
#include "tests/support/test_support.h"

namespace qm {
namespace {

using namespace settings_fixtures;

using test::read_text;
using test::ScopedEnv;
using test::write_text;

// Other rows are built from this text and depend on its exact length of 91 bytes. The NUL appended
// to it is therefore reported as byte 92, counting from 1, and the 40-byte cut ends right after
// the key "token", before its colon. Changing the text means changing those rows too.
const char* kValid = R"({"server":"h","server_port":7000,"token":"t","remote_port":25565,"site":"s","frpc_url":"u"})";

// One text and its expected outcome. Rows that leave out the ports expect 7000 and 25565, the
// numbers in kValid; only the row for the limits 0 and 65535 sets its own.
struct DecodeCase {
  const char* name;
  std::string text;
  bool accepted;
  const char* reason_part;                           // part of the error's text, when refused
  uint16_t server_port = 7000, remote_port = 25565;  // when accepted
};

// Runs each text through decode_config() and, where the text also parses as JSON, through
// decode_config_value(), so both entrances are held to the same rules by one table.
TEST(DecodeConfig, FollowsTheFileRules) {
  // The array form has no keys, so position decides the field: server, server_port, token,
  // remote_port, site, frpc_url. In the port rows the second value is therefore server_port, and
  // in the text field rows the third is token.
  const std::vector<DecodeCase> cases = {
      {"plain object", kValid, true, ""},
      {"white space around", std::string(" \t\r\n") + kValid + "\n\n", true, ""},
      {"keys in another order",
       R"({"frpc_url":"u","site":"s","remote_port":25565,"token":"t","server_port":7000,"server":"h"})", true, ""},
      {"extra keys of any type",
       R"({"note":{"a":[1,{"b":null}]},"server":"h","server_port":7000,"token":"t","x":-1.5,"remote_port":25565,"site":"s","frpc_url":"u"})",
       true, ""},
      {"array of six", R"(["h",7000,"t",25565,"s","u"])", true, ""},
      {"ports 0 and 65535", R"(["h",0,"t",65535,"s","u"])", true, "", 0, 65535},
      {"missing frpc_url", R"({"server":"h","server_port":7000,"token":"t","remote_port":25565,"site":"s"})", false,
       "缺少字段 `frpc_url`"},
      {"key in another case",
       R"({"Server":"h","server_port":7000,"token":"t","remote_port":25565,"site":"s","frpc_url":"u"})", false,
       "缺少字段 `server`"},
      {"repeated key",
       R"({"server":"h","server":"h","server_port":7000,"token":"t","remote_port":25565,"site":"s","frpc_url":"u"})",
       false, "字段 `server` 出现了不止一次"},
      {"byte-order mark", std::string("\xEF\xBB\xBF") + kValid, false, "字节顺序标记"},
      {"port 70000", R"(["h",70000,"t",25565,"s","u"])", false, "70000"},
      {"negative port", R"(["h",-1,"t",25565,"s","u"])", false, "-1"},
      {"fractional port", R"(["h",7000.5,"t",25565,"s","u"])", false, "小数"},
      {"port with exponent", R"(["h",7e3,"t",25565,"s","u"])", false, "小数"},
      {"port 7000.0", R"(["h",7000.0,"t",25565,"s","u"])", false, "小数"},
      {"quoted port",
       R"({"server":"h","server_port":"7000","token":"t","remote_port":25565,"site":"s","frpc_url":"u"})", false,
       "字符串"},
      {"null port", R"(["h",null,"t",25565,"s","u"])", false, "null"},
      {"null token", R"({"server":"h","server_port":7000,"token":null,"remote_port":25565,"site":"s","frpc_url":"u"})",
       false, "null"},
      {"number as text field", R"(["h",7000,5,25565,"s","u"])", false, "整数"},
      {"negative number as text field", R"(["h",7000,-5,25565,"s","u"])", false, "应是字符串"},
      {"object as text field", R"(["h",7000,{},25565,"s","u"])", false, "对象"},
      {"trailing value", std::string(kValid) + "{}", false, ""},
      {"trailing text", std::string(kValid) + " x", false, ""},
      {"five values", R"(["h",7000,"t",25565,"s"])", false, "设置数组有 5 个值，应有 6 个"},
      {"seven values", R"(["h",7000,"t",25565,"s","u","v"])", false, "设置数组的值多于 6 个"},
      {"a bare string", R"("h")", false, "设置应是一个对象"},
      {"truncated", std::string(kValid).substr(0, 40), false, ""},
      {"invalid UTF-8 outside strings", std::string(kValid) + "\xff", false, "UTF-8"},
      {"empty", "", false, ""},
      {"NUL byte after the object", std::string(kValid) + std::string(1, '\0') + "garbage", false,
       "设置的第 92 个字节是不允许的 NUL 字节"},
      {"NUL byte in front", std::string(1, '\0') + kValid, false, "设置的第 1 个字节是不允许的 NUL 字节"},
      // -0 is written with a sign like any negative port, and is refused as one, by its own text.
      {"port -0", R"(["h",-0,"t",25565,"s","u"])", false, "`server_port` 的值 -0 不是 0 到 65535"},
      {"-0 as text field", R"(["h",7000,-0,25565,"s","u"])", false, "`token` 应是字符串，而不是整数 -0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<AppConfig> r = decode_config(c.text);
    // An ASSERT, because the lines below read either the value or the error, and only the one
    // matching the outcome exists. A mismatch ends the whole test, so later rows do not run.
    ASSERT_EQ(r.ok(), c.accepted) << (r.ok() ? std::string("accepted") : r.error().message);
    if (r.ok()) {
      // The accepted texts carry the same four strings h, t, s and u; only the ports differ
      // between rows.
      EXPECT_EQ(r->server, "h");
      EXPECT_EQ(r->server_port, c.server_port);
      EXPECT_EQ(r->token, "t");
      EXPECT_EQ(r->remote_port, c.remote_port);
      EXPECT_EQ(r->site, "s");
      EXPECT_EQ(r->frpc_url, "u");
    } else {
      // Only a part of the message is compared, so a row pins the telling words, such as the
      // refused number or the field's name, and leaves the rest of the wording free.
      EXPECT_NE(r.error().message.find(c.reason_part), std::string::npos) << r.error().message;
    }
    // The page's settings come already read: decoded as the value, they give what the value's
    // own text gives, refusals in the same words.
    const nlohmann::ordered_json value = nlohmann::ordered_json::parse(c.text, nullptr, false);
    // With exceptions turned off, parse() marks its result as discarded when the text is not JSON,
    // as with the truncated row. There is then no value to decode, and only the text check above
    // applies.
    if (value.is_discarded()) continue;
    Result<AppConfig> as_value = decode_config_value(value);
    // The value is written out again instead of reusing c.text, because parsing loses detail. The
    // repeated key `server` collapses into one, for example, so the value no longer shows what the
    // text was refused for.
    Result<AppConfig> as_text = decode_config(value.dump());
    ASSERT_EQ(as_value.ok(), as_text.ok());
    if (as_value.ok())
      EXPECT_EQ(*as_value, *as_text);
    else
      EXPECT_EQ(as_value.error().message, as_text.error().message);
  }
}

// This case cannot be a table row: the parser refuses such bytes, and dump() throws on them by
// default. A value built in memory can still carry them, so decode_config_value() has to return an
// error of its own.
TEST(DecodeConfig, RefusesAValueWithTextThatIsNotUtf8) {
  nlohmann::ordered_json value = nlohmann::ordered_json::parse(kValid);
  // The bad byte goes in after parsing, since assigning a string to a JSON value does not check
  // its encoding.
  value["token"] = "t\xff";
  Result<AppConfig> r = decode_config_value(value);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "设置不是有效的 UTF-8 文本");
}

// Compares the whole text, so key order, the indent of two spaces and the lack of a final newline
// are all fixed. ConfigStore tests compare saved files with this same function's result, which
// makes this the place where the layout itself is pinned down.
TEST(EncodeConfig, WritesTheFileLayoutExactly) {
  // The token mixes characters that need escaping (quote, backslash, newline, tab, the control
  // byte 1) with two that must pass unchanged: the slash and é, which is written as its two UTF-8
  // bytes.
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
  // The token's own newline is escaped as a backslash and an n, so a raw newline here could only
  // come from the layout.
  EXPECT_EQ(encode_config_compact(c).find('\n'), std::string::npos);
  // Reading the text back shows that the escapes are undone to the same bytes, not merely that
  // they look right.
  Result<AppConfig> back = decode_config(encode_config_pretty(c));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, c);
}

TEST(DataDir, AppdataThenUserprofileThenTheWorkingFolder) {
  struct Case {
    std::optional<std::string> appdata, userprofile;
    std::filesystem::path expected;
  };
  // The expected paths are joined with the path operator, so they hold with either platform's
  // separator. The row with Chinese characters goes through path_from_utf8(), because a path built
  // from a plain narrow string is read in the system's own encoding on Windows.
  const std::vector<Case> cases = {
      {"/a", "/u", std::filesystem::path("/a") / "quillmarsh-mc"},
      {std::nullopt, "/u", std::filesystem::path("/u") / "quillmarsh-mc"},
      {"/数据", std::nullopt, platform::path_from_utf8("/数据") / "quillmarsh-mc"},
      {std::nullopt, std::nullopt, std::filesystem::path(".") / "quillmarsh-mc"},
  };
  for (const auto& c : cases) {
    // Without the POSIX fallbacks (DataDir.FollowsTheEnvironment shows them).
    ScopedEnv a("APPDATA", c.appdata), u("USERPROFILE", c.userprofile), x("XDG_DATA_HOME", std::nullopt),
        h("HOME", std::nullopt);
    // Must run inside the loop body, while the four ScopedEnv objects are alive. With APPDATA
    // absent and USERPROFILE "/u", for example, the result is "/u/quillmarsh-mc".
    EXPECT_EQ(data_dir(), c.expected);
  }
}

TEST_F(ConfigStore, NoFileGivesTheDefaultsAndWritesNothing) {
  auto [config, path, defaults, unread] = load_settings();
  EXPECT_EQ(config, default_config());
  EXPECT_EQ(config.server_port, 7000);
  EXPECT_EQ(config.remote_port, 25565);
  EXPECT_EQ(config.token, "");
  EXPECT_EQ(config.server, "frp.example.com");
  EXPECT_EQ(config.site, "https://frp.example.com");
  EXPECT_EQ(config.frpc_url, std::string("https://frp.example.com/frp/") + QM_TEST_CLIENT_ARCHIVE);
  // The path is reported though no file stands there: it tells where a later save will go.
  EXPECT_EQ(path, in_data_dir());
  // Loading must not create the folder either; that is left to the first save.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "quillmarsh-mc"));
}

// The file beside the program is preferred, but only if it decodes. Otherwise the data directory
// is both the next place to read and the place to save, even when its own file is broken too.
TEST_F(ConfigStore, ChoosesTheFirstUsableCandidate) {
  struct Case {
    const char* name;
    std::optional<std::string> beside_exe, in_data_dir;
    std::string expected_server;  // empty: the defaults
    bool expect_beside_exe;
  };
  // The broken texts fail in different ways: one has lost its first five bytes, one is a lone
  // brace, and one is valid except for the byte-order mark in front. That last one names the
  // server "data", yet the defaults are expected, so a refused file must not leak any of its
  // values.
  const std::vector<Case> cases = {
      {"beside the program wins", valid_with_server("exe"), valid_with_server("data"), "exe", true},
      {"broken beside the program falls through", valid_with_server("exe").substr(5), valid_with_server("data"), "data",
       false},
      {"only the data directory", std::nullopt, valid_with_server("data"), "data", false},
      {"both broken", "{", "\xEF\xBB\xBF" + valid_with_server("data"), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both places are cleared first, or a file from the row before could win. Removing a file that
    // does not exist is not an error.
    std::filesystem::remove(beside_exe_);
    std::filesystem::remove(in_data_dir());
    if (c.beside_exe) write_text(beside_exe_, *c.beside_exe);
    if (c.in_data_dir) write_text(in_data_dir(), *c.in_data_dir);
    auto [config, path, defaults, unread] = load_settings();
    EXPECT_EQ(config.server, c.expected_server.empty() ? default_config().server : c.expected_server);
    EXPECT_EQ(path, c.expect_beside_exe ? beside_exe_ : in_data_dir());
  }
}

std::string utf8(const std::filesystem::path& p) { return platform::path_to_utf8(p); }

// Walks through the states in which load_settings() passes a file over and checks what
// settings_notice() makes of the result. A keep_as name is expected only when the unreadable entry
// is in the data directory, where the next save would land; a broken file beside the program is
// not saved to and needs no new name.
TEST_F(ConfigStore, FilesPassedOverAreToldWithTheirReasons) {
  std::string trailing_comma = valid_with_server("data");
  // Puts a comma before the last character, so a closing "}" becomes ",}". The reason is then
  // taken from decode_config() itself, which keeps the parser's wording out of the expected
  // notices.
  trailing_comma.insert(trailing_comma.size() - 1, ",");
  const std::string comma_reason = decode_config(trailing_comma).error().message;
  const std::string data = utf8(in_data_dir()), exe = utf8(beside_exe_);
  enum class Entry { none, valid, broken, folder, dangling_link };
  const bool links = test::file_mode(dir_.path()).has_value();  // POSIX's: links need rights on Windows
  struct Case {
    const char* name;
    Entry beside_exe, in_data_dir;
    bool earlier_broken_copy;  // a config.json.broken stands in the data directory already
    // A part of the notice's text; without a value, no notice at all may be given.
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
      {"a folder named config.json", Entry::none, Entry::folder, false, "无法读取：不是普通文件，而是文件夹。",
       data + ".broken"},
      {"a link that leads nowhere", Entry::none, Entry::dangling_link, false,
       "无法读取：找不到文件或文件夹：请确认它没有被移走或删除，然后再试（系统原话：No such file or directory (os "
       "error 2)）。",
       data + ".broken"},
      {"broken beside the program, the data directory's used", Entry::broken, Entry::valid, false,
       "设置文件 " + exe + " 无法读取：" + comma_reason + "。该文件保持原样；设置保存到 " + data + "。", std::nullopt},
      {"broken beside the program, nothing else", Entry::broken, Entry::none, false,
       "该文件保持原样；现用默认设置，设置保存到 " + data + "。", std::nullopt},
      {"broken in both places", Entry::broken, Entry::broken, false,
       "设置保存到 " + data + "。设置文件 " + data + " 无法读取", data + ".broken"},
  };
  // Puts one entry in place. The parent folder is made even for Entry::none, so "nothing there"
  // means an existing but empty data folder. The link points to a name that is never created,
  // which makes it dangling.
  auto make = [&](const std::filesystem::path& path, Entry entry) {
    std::filesystem::create_directories(path.parent_path());
    if (entry == Entry::valid) write_text(path, valid_with_server("data"));
    if (entry == Entry::broken) write_text(path, trailing_comma);
    if (entry == Entry::folder) std::filesystem::create_directory(path);
    if (entry == Entry::dangling_link) std::filesystem::create_symlink(dir_ / "elsewhere", path);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.in_data_dir == Entry::dangling_link && !links) continue;
    std::filesystem::remove(beside_exe_);
    // The data folder is removed as a whole, because a row may have left a folder or a link under
    // the name config.json, or an earlier config.json.broken beside it. Beside the program the
    // rows only ever place a plain file.
    std::filesystem::remove_all(dir_ / "quillmarsh-mc");
    make(beside_exe_, c.beside_exe);
    make(in_data_dir(), c.in_data_dir);
    if (c.earlier_broken_copy) write_text(dir_ / "quillmarsh-mc" / "config.json.broken", "an earlier one");
    LoadedSettings loaded = load_settings();
    // Holds for each row, since none has a valid file beside the program.
    EXPECT_EQ(loaded.path, in_data_dir());
    EXPECT_EQ(loaded.config.server, c.in_data_dir == Entry::valid ? "data" : default_config().server);
    // The flag tells default settings from settings read out of a file, and in this table only a
    // valid file in the data directory clears it.
    EXPECT_EQ(loaded.defaults, c.in_data_dir != Entry::valid);
    std::optional<SettingsNotice> notice = settings_notice(loaded);
    ASSERT_EQ(notice.has_value(), c.notice.has_value());
    if (!notice) continue;
    EXPECT_NE(notice->text.find(*c.notice), std::string::npos) << notice->text;
    EXPECT_EQ(notice->keep_as ? std::optional<std::string>(utf8(*notice->keep_as)) : std::nullopt, c.keep_as);
  }
  // Telling reads only: every file is where and as it was.
  EXPECT_EQ(read_text(beside_exe_), trailing_comma);
  // The last row left a broken file in both places, and both must still hold their text.
  EXPECT_EQ(read_text(in_data_dir()), trailing_comma);
  // The notice for that row announced this very name; it may only come into being with a save, not
  // with the telling.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "quillmarsh-mc" / "config.json.broken"));
}

// Follows one unreadable file from the notice to the save, then repeats the save with the
// announced name already taken and with the old file gone.
TEST_F(ConfigStore, ABrokenFileIsKeptBesideTheFirstSave) {
  const std::string broken =
      R"({"server":"mine","server_port":7001,"token":"tok","remote_port":25566,"site":"https://s","frpc_url":"https://u",})";
  const std::filesystem::path folder = dir_ / "quillmarsh-mc", path = in_data_dir();
  write_text(path, broken);
  write_text(folder / "config.json.broken", "an earlier one");
  std::optional<SettingsNotice> notice = settings_notice(load_settings());
  ASSERT_TRUE(notice && notice->keep_as);
  // The plain ".broken" name is occupied by the file written above, so numbering starts at 2.
  ASSERT_EQ(*notice->keep_as, folder / "config.json.broken.2");

  AppConfig next = default_config();
  next.token = "new";
  // The old text must end up under the kept name and the new settings under config.json; the
  // earlier copy stays as it was.
  ASSERT_TRUE(write_config_keeping_old(next, path, *notice->keep_as).ok());
  EXPECT_EQ(read_text(path), encode_config_pretty(next));
  EXPECT_EQ(read_text(folder / "config.json.broken.2"), broken);
  EXPECT_EQ(read_text(folder / "config.json.broken"), "an earlier one");

  // The announced name taken meanwhile: the next free one, nothing written over.
  write_text(path, broken);
  write_text(folder / "config.json.broken.3", "taken meanwhile");
  // By now .broken, .broken.2 and .broken.3 all exist, so the old file must go to .broken.4. The
  // name passed in is a wish, checked again at the time of the save.
  ASSERT_TRUE(write_config_keeping_old(next, path, folder / "config.json.broken.3").ok());
  EXPECT_EQ(read_text(folder / "config.json.broken.3"), "taken meanwhile");
  EXPECT_EQ(read_text(folder / "config.json.broken.4"), broken);

  // The old file gone by the time of the save: the save goes on.
  std::filesystem::remove(path);
  // With nothing to keep, the name .broken.9 must stay unused while the new settings are still
  // written.
  ASSERT_TRUE(write_config_keeping_old(next, path, folder / "config.json.broken.9").ok());
  EXPECT_FALSE(std::filesystem::exists(folder / "config.json.broken.9"));
  EXPECT_EQ(read_text(path), encode_config_pretty(next));

  // file_mode() has a value only where files have POSIX modes, so the check is skipped elsewhere.
  if (std::optional<unsigned> mode = test::file_mode(path)) {
    EXPECT_EQ(*mode & 0777, 0600u);
  }
}

TEST_F(ConfigStore, SaveCreatesTheFolderAndDropsExtraKeys) {
  write_text(
      in_data_dir(),
      R"({"comment":"mine","server":"h","server_port":1,"token":"t","remote_port":2,"site":"s","frpc_url":"u"})");
  auto [config, path, defaults, unread] = load_settings();
  // Makes sure the file was really read; with the defaults instead, the check for the dropped key
  // below would prove nothing.
  ASSERT_EQ(config.server, "h");
  // The settings live on in memory only, so write_config() has to make the folder again before it
  // can write.
  std::filesystem::remove_all(dir_ / "quillmarsh-mc");
  ASSERT_TRUE(write_config(config, path).ok());
  std::string saved = read_text(path);
  EXPECT_EQ(saved, encode_config_pretty(config));
  // AppConfig has no place for unknown keys, so a load followed by a save loses them.
  EXPECT_EQ(saved.find("comment"), std::string::npos);
  EXPECT_EQ(saved.back(), '}');
  if (std::optional<unsigned> mode = test::file_mode(path)) {
    EXPECT_EQ(*mode & 0777, 0600u) << "the file holds the token";
  }
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);
}

// A failed save must hand back the system's own error code, and describe_with_code() must turn it
// into advice followed by the system's words and number.
TEST_F(ConfigStore, SaveFailureReportsTheSystemsError) {
  // A file where the folder should be: the folder cannot be made.
  write_text(dir_ / "blocker", "x");
  Status s = write_config(default_config(), dir_ / "blocker" / "config.json");
  ASSERT_FALSE(s.ok());
  // Compared with the portable std::errc condition, since the raw number differs between
  // platforms.
  EXPECT_EQ(s.error().code, std::errc::not_a_directory) << s.error().message;
  // The system's part is built from the error itself for the same reason; only the advice in front
  // is fixed text.
  EXPECT_EQ(describe_with_code(s.error()), "路径里有一段是文件而不是文件夹：请移走挡路的文件，然后再试（系统原话：" +
                                               s.error().message + " (os error " +
                                               std::to_string(s.error().code.value()) + ")）");
}

}  // namespace
}  // namespace qm
