/*
 * Checks the commands the page can call, by sending each one as a name and JSON argument text and
 * comparing the reply text, the settings in memory and config.json on disk. Each test gets its own
 * data folder and its own AppState on default settings. A test often puts settings in place with
 * replace_config, which changes memory alone, and then calls a command through the fixture; a
 * refused save must leave both memory and disk as they were. Success is the reply's JSON, with
 * "null" for a command that returns nothing, and failure is an error whose message the tests read.
 */
#include "app/commands.h"

#include <gtest/gtest.h>

#include "tests/support/command_text.h"
#include "tests/support/test_support.h"

namespace qm {
namespace {

using nlohmann::json;

class Commands : public ::testing::Test {
 protected:
  // The settings file sits in a subfolder that nothing has made yet, so a test can tell that a
  // refused save wrote nothing by finding the folder still absent.
  Commands() : state_(default_config(), dir_ / "quillmarsh-mc" / "config.json") {}

  // The arguments stay raw text instead of a json value, so a test can also send text that does
  // not parse.
  Result<std::string> call(const std::string& name, const std::string& args = "{}") {
    return test::dispatch_command_json(state_, name, args);
  }
  // Starts from a complete, valid config and lays the overrides on top, so a refusal can only come
  // from the overridden fields. For example {"server_port":0} yields the defaults with that one
  // number changed, wrapped as {"cfg":{...}}; an unknown key such as "note" is added.
  std::string saved(const std::string& overrides) {
    json c = json::parse(encode_config_compact(default_config()));
    c.update(json::parse(overrides));
    return json{{"cfg", c}}.dump();
  }

  // Must stay declared before state_: members are built in this order, and state_'s constructor
  // argument is a path inside dir_.
  test::DataFolder dir_;
  AppState state_;
};

// The guide the page shows is the repository's document, as a player reads it on its own.
TEST_F(Commands, TheGuideIsTheDocumentCompiledIn) {
  const std::string document =
      test::read_text(std::filesystem::path(QM_TEST_NODE_DIR).parent_path().parent_path() / "docs" / "GUIDE.md");
  // Without this, an empty document and an empty guide would count as a match.
  ASSERT_FALSE(document.empty());
  EXPECT_EQ(json::parse(*call("guide"))["text"], document);
}

TEST_F(Commands, GetConfigAndStatusOnAFreshStart) {
  // Compared as text, so field order is fixed too. The last part of frpc_url is the client
  // archive's name for the platform under test, which the build supplies.
  EXPECT_EQ(*call("get_config"),
            R"({"server":"frp.example.com","server_port":7000,"token_set":false,"remote_port":25565,)"
            R"("site":"https://frp.example.com","frpc_url":"https://frp.example.com/frp/)" QM_TEST_CLIENT_ARCHIVE
            R"("})");
  // Values that do not exist yet are sent as null, not left out, so the page finds the same keys
  // in every state.
  EXPECT_EQ(
      *call("status"),
      R"({"enabled":false,"local_port":null,"frpc_running":false,"tunnel_up":false,"message":"","rtt_ms":null,"problem":null,"notice":null,"world":null,"download":null,)"
      R"("story":{"light":"","headline":"未开服","detail":"","message":"","fault":false,"words":""}})");
  EXPECT_EQ(*call("detect_port_cmd"), "null");
}

// The token never goes to a page, only whether one is set: neither in `get_config` nor in the
// first look (which is `get_config` and `status`). A save that gives none keeps the stored one;
// one that gives a token replaces it.
TEST_F(Commands, TheTokenNeverGoesToThePageAndASaveWithoutOneKeepsIt) {
  AppConfig c = default_config();
  c.token = "first-look-token";
  replace_config(state_, c);
  json config = json::parse(*call("get_config"));
  EXPECT_EQ(config["token_set"], true);
  EXPECT_FALSE(config.contains("token"));
  FirstLook look = first_look(state_);
  EXPECT_EQ(json::parse(look.config_json), config);
  EXPECT_EQ(look.status_json, *call("status"));
  // Searches the whole text, which also catches a token sent under some other key.
  for (const std::string& text : {call("get_config").value(), look.config_json})
    EXPECT_EQ(text.find("first-look-token"), std::string::npos);

  // A page's save is built from what get_config gave it, so it has no token key unless the player
  // typed one.
  json page = config;
  page.erase("token_set");
  page["server"] = "mc.example.org";
  ASSERT_EQ(*call("save_config", json{{"cfg", page}}.dump()), "null");
  EXPECT_EQ(copy_config(state_).token, "first-look-token");
  EXPECT_EQ(copy_config(state_).server, "mc.example.org");
  // The kept token has to reach the file as well; otherwise it would be lost at the next start.
  EXPECT_EQ(decode_config(test::read_text(dir_ / "quillmarsh-mc" / "config.json")).value().token, "first-look-token");
  page["token"] = "typed-token";
  ASSERT_EQ(*call("save_config", json{{"cfg", page}}.dump()), "null");
  EXPECT_EQ(copy_config(state_).token, "typed-token");
}

TEST_F(Commands, SetEnabledNeedsATokenThatIsNotBlank) {
  // U+3000 is the full-width space that Chinese input methods type. It takes three bytes in UTF-8,
  // so a check for ASCII blanks alone would let it through.
  for (const char* token : {"", "   ", "\t\n", "\u3000", " \u3000 "}) {
    AppConfig c = default_config();
    c.token = token;
    replace_config(state_, c);
    Result<std::string> r = call("set_enabled", R"({"on":true})");
    ASSERT_FALSE(r.ok()) << token;
    EXPECT_EQ(r.error().message, "请先在设置里填写 Token");
    EXPECT_FALSE(state_.enabled.load());
  }
  AppConfig c = default_config();
  // Blanks around a real token do not make it blank: only a token with nothing else in it is
  // refused.
  c.token = " tok ";
  replace_config(state_, c);
  EXPECT_EQ(*call("set_enabled", R"({"on":true})"), "null");
  EXPECT_EQ(*call("set_enabled", R"({"on":true})"), "null") << "on while on";
  EXPECT_TRUE(state_.enabled.load());
}

TEST_F(Commands, CallsThatNeverReachACommand) {
  struct Case {
    const char* name;
    std::string args;
    std::vector<std::string> named;  // what the failure text must name
  };
  // Each failure must name the command, and a bad or absent argument must be named too, along with
  // the type received or the word for missing. "Get_config" shows that command names are
  // case-sensitive.
  const std::vector<Case> cases = {
      {"set_enabled", R"({"on":"true"})", {"set_enabled", "`on`", "字符串"}},
      {"set_enabled", R"({"on":1})", {"set_enabled", "`on`", "数字"}},
      {"set_enabled", R"({})", {"set_enabled", "`on`", "缺少"}},
      {"save_config", R"({})", {"save_config", "`cfg`", "缺少"}},
      {"Get_config", R"({})", {"Get_config", "没有名为"}},
      {"get_config", R"(not json)", {"get_config"}},
  };
  // With a token set, switching on would succeed if a malformed call got through, so the check of
  // `enabled` at the end means something.
  AppConfig c = default_config();
  c.token = "t";
  replace_config(state_, c);
  for (const auto& k : cases) {
    Result<std::string> r = call(k.name, k.args);
    ASSERT_FALSE(r.ok()) << k.name << " " << k.args;
    for (const auto& word : k.named) EXPECT_NE(r.error().message.find(word), std::string::npos) << r.error().message;
  }
  EXPECT_FALSE(state_.enabled.load());
}

TEST_F(Commands, SaveConfigRefusesWhatTheFileWouldRefuse) {
  // Each reason is the offending value or its type as the message must quote it: 70000 is above
  // the 65535 a port can hold, -1 is below zero and 7000.5 is not whole.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"server_port":70000})", "70000"},   {R"({"server_port":-1})", "-1"}, {R"({"server_port":7000.5})", "7000.5"},
      {R"({"server_port":"7000"})", "字符串"}, {R"({"token":null})", "null"},
  };
  for (const auto& [overrides, reason] : cases) {
    Result<std::string> r = call("save_config", saved(overrides));
    ASSERT_FALSE(r.ok()) << overrides;
    EXPECT_NE(r.error().message.find("`cfg`"), std::string::npos);
    EXPECT_NE(r.error().message.find(reason), std::string::npos) << r.error().message;
  }
  // Removes a field instead of overriding it, which saved() cannot do: a missing server is refused
  // by name, not filled in from the defaults.
  json lacking = json::parse(encode_config_compact(default_config()));
  lacking.erase("server");
  Result<std::string> r = call("save_config", json{{"cfg", lacking}}.dump());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("缺少字段 `server`"), std::string::npos) << r.error().message;
  EXPECT_EQ(copy_config(state_), default_config());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "quillmarsh-mc"));
}

// A port of 0 saved from the page would start a client that frps gives a port of its own
// choosing (or none), while the page says "运行中": refused as the page's own check refuses it.
TEST_F(Commands, SaveConfigRefusesAPortOfZero) {
  // Zero fits the field's type, so decoding alone accepts it and the range needs its own check.
  // The two messages differ so that the player knows which port to correct.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"remote_port":0})", "玩家端口必须是 1 到 65535 之间的整数"},
      {R"({"server_port":0})", "frps 端口必须是 1 到 65535 之间的整数"},
  };
  for (const auto& [overrides, reason] : cases) {
    Result<std::string> r = call("save_config", saved(overrides));
    ASSERT_FALSE(r.ok()) << overrides;
    EXPECT_EQ(r.error().message, reason);
  }
  EXPECT_EQ(copy_config(state_), default_config());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "quillmarsh-mc"));
  // Both ends of the range, 1 and 65535, are accepted. This save creates the folder, so it has to
  // come after the check that the folder is absent.
  EXPECT_EQ(*call("save_config", saved(R"({"remote_port":1,"server_port":65535})")), "null");
}

// What is downloaded and run is the settings file's, never the page's: a call that changes the
// operator's site or the client's address is refused and changes nothing; one that leaves them
// out keeps them.
TEST_F(Commands, SaveConfigNeverChangesWhatIsDownloadedAndRun) {
  AppConfig file{"mc.example.org",
                 7000,
                 "tok",
                 25565,
                 "https://operator.example",
                 "https://operator.example/frp.tar.gz#sha256=" + std::string(64, 'a')};
  replace_config(state_, file);
  const std::string theirs = "http://127.0.0.1:9/frpc.tar.gz#sha256=" + std::string(64, 'b');
  // The last two cases are the subtle ones: an empty string is a change, not the same as leaving
  // the key out, and one trailing space on the address is enough to be refused.
  const std::vector<std::string> changes = {
      json{{"frpc_url", theirs}}.dump(),
      json{{"site", "http://127.0.0.1:9"}}.dump(),
      json{{"site", ""}, {"frpc_url", ""}}.dump(),
      json{{"site", file.site}, {"frpc_url", file.frpc_url + " "}}.dump(),
  };
  // The token is altered in each attempt, so a refused call that had stored even part of its
  // config would show up in the comparison with `file`. Overrides go in last and win over
  // "changed".
  auto cfg_with = [&](const std::string& overrides) {
    json c = json::parse(encode_config_compact(file));
    c["token"] = "changed";
    c.update(json::parse(overrides));
    return c;
  };
  const std::string refusal = "运营方网站（site）和 frpc 的下载地址（frpc_url）不能在控制页里修改，只能写在设置文件 " +
                              (dir_ / "quillmarsh-mc" / "config.json").string() + " 里";
  for (const std::string& change : changes) {
    Result<std::string> r = call("save_config", json{{"cfg", cfg_with(change)}}.dump());
    ASSERT_FALSE(r.ok()) << change;
    EXPECT_EQ(r.error().message, refusal) << change;
  }
  // In the array form fields are known by position alone. Here the site is unchanged and only the
  // sixth value, the client's address, differs, so the rule must hold for this form as well.
  Result<std::string> array = call("save_config", json{{"cfg", {"h", 1, "t", 2, file.site, theirs}}}.dump());
  ASSERT_FALSE(array.ok());
  EXPECT_EQ(array.error().message, refusal);
  EXPECT_EQ(copy_config(state_), file) << "nothing changed";
  EXPECT_FALSE(std::filesystem::exists(dir_ / "quillmarsh-mc"));

  // Left out (as the page sends them), or given as they are: kept.
  json page = cfg_with("{}");
  page.erase("site");
  page.erase("frpc_url");
  ASSERT_EQ(*call("save_config", json{{"cfg", page}}.dump()), "null");
  AppConfig expected = file;
  expected.token = "changed";
  EXPECT_EQ(copy_config(state_), expected);
  EXPECT_EQ(decode_config(test::read_text(dir_ / "quillmarsh-mc" / "config.json")).value(), expected);
  ASSERT_EQ(*call("save_config", json{{"cfg", cfg_with(R"({"token":"again"})")}}.dump()), "null");
  EXPECT_EQ(copy_config(state_).token, "again");
}

TEST_F(Commands, SaveConfigStoresAndWritesDroppingExtraKeys) {
  EXPECT_EQ(*call("save_config", saved(R"({"server":"mc.example.org","token":"abc","note":"extra"})")), "null");
  EXPECT_EQ(copy_config(state_).server, "mc.example.org");
  std::string file = test::read_text(dir_ / "quillmarsh-mc" / "config.json");
  // The file holds exactly the pretty encoding of what is in memory, so the extra key is gone from
  // both.
  EXPECT_EQ(file, encode_config_pretty(copy_config(state_)));
  EXPECT_EQ(file.find("note"), std::string::npos);
  // The array form too.
  const AppConfig d = default_config();
  // The array's order is that of AppConfig's own fields: server, server_port, token, remote_port,
  // site, frpc_url.
  EXPECT_EQ(*call("save_config", json{{"cfg", {"h", 1, "t", 2, d.site, d.frpc_url}}}.dump()), "null");
  EXPECT_EQ(copy_config(state_), (AppConfig{"h", 1, "t", 2, d.site, d.frpc_url}));
}

TEST_F(Commands, AFailedWriteLeavesTheNewSettingsInEffect) {
  // A plain file stands where the settings folder would have to be, so the write fails on each
  // system without any change of permissions.
  test::write_text(dir_ / "blocker", "x");
  AppState state(default_config(), dir_ / "blocker" / "config.json");
  Result<std::string> r = test::dispatch_command_json(state, "save_config", saved(R"({"server":"new"})"));
  ASSERT_FALSE(r.ok());
  // The sentence, then the system's own words (which each system words its own way).
  EXPECT_EQ(r.error().message.rfind("路径里有一段是文件而不是文件夹：请移走挡路的文件，然后再试（系统原话：", 0), 0u)
      << r.error().message;
  // The settings are replaced in memory even though the save reports failure, so the player's
  // change works until the program ends.
  EXPECT_EQ(json::parse(*test::dispatch_command_json(state, "get_config", "{}"))["server"], "new");
}

TEST_F(Commands, SwitchingOffStopsTheClientAndClearsThePort) {
  AppConfig c = default_config();
  c.token = "t";
  replace_config(state_, c);
  ASSERT_EQ(*call("set_enabled", R"({"on":true})"), "null");
  // No supervisor runs here, so a harmless long-running program is stored by hand in the place of
  // frpc.
  store_client(state_, std::move(platform::start_process({test::lingering_program().program,
                                                          test::lingering_program().args, std::nullopt, true})
                                     .value()));
  // Read the id now: switching off takes the client out of the state, and the process could not be
  // looked up afterwards.
  int pid = state_.hosting.client->id();
  // Set by hand so that the null local_port in the status below proves that switching off cleared
  // it.
  with_hosting(state_, [&](Hosting& h) { h.port = 25565; });
  EXPECT_EQ(*call("set_enabled", R"({"on":false})"), "null");
  EXPECT_FALSE(test::process_alive(pid)) << "the client has ended";
  EXPECT_EQ(
      *call("status"),
      R"({"enabled":false,"local_port":null,"frpc_running":false,"tunnel_up":false,"message":"","rtt_ms":null,"problem":null,"notice":null,"world":null,"download":null,)"
      R"("story":{"light":"","headline":"未开服","detail":"","message":"","fault":false,"words":""}})");
  EXPECT_EQ(*call("set_enabled", R"({"on":false})"), "null") << "off while off";
}

}  // namespace
}  // namespace qm
