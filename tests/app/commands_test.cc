#include "commands.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace qm {
namespace {

using nlohmann::json;

class Commands : public ::testing::Test {
 protected:
  Commands() : state_(default_config(), dir_ / "quillmarsh-mc" / "config.json") {}

  Result<std::string> call(const std::string& name, const std::string& args = "{}") {
    return dispatch_command_json(state_, name, args);
  }
  std::string saved(const std::string& overrides) {
    json c = json::parse(encode_config_compact(default_config()));
    c.update(json::parse(overrides));
    return json{{"cfg", c}}.dump();
  }

  test::DataFolder dir_;
  AppState state_;
};

TEST_F(Commands, GetConfigAndStatusOnAFreshStart) {
  EXPECT_EQ(*call("get_config"),
            R"({"server":"frp.example.com","server_port":7000,"token":"","remote_port":25565,)"
            R"("site":"https://frp.example.com","frpc_url":"https://frp.example.com/frp/)" QM_TEST_CLIENT_ARCHIVE R"("})");
  EXPECT_EQ(*call("status"), R"({"enabled":false,"local_port":null,"frpc_running":false,"tunnel_up":false,"message":"","rtt_ms":null,"problem":null,"notice":null,"world":null,"download":null})");
  EXPECT_EQ(*call("detect_port_cmd"), "null");
}

TEST_F(Commands, SetEnabledNeedsATokenThatIsNotBlank) {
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
  const std::vector<Case> cases = {
      {"set_enabled", R"({"on":"true"})", {"set_enabled", "`on`", "string"}},
      {"set_enabled", R"({"on":1})", {"set_enabled", "`on`", "number"}},
      {"set_enabled", R"({})", {"set_enabled", "`on`", "missing"}},
      {"save_config", R"({})", {"save_config", "`cfg`", "missing"}},
      {"Get_config", R"({})", {"Get_config", "unknown"}},
      {"get_config", R"(not json)", {"get_config"}},
  };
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
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"server_port":70000})", "70000"},
      {R"({"server_port":-1})", "-1"},
      {R"({"server_port":7000.5})", "7000.5"},
      {R"({"server_port":"7000"})", "string"},
      {R"({"token":null})", "null"},
  };
  for (const auto& [overrides, reason] : cases) {
    Result<std::string> r = call("save_config", saved(overrides));
    ASSERT_FALSE(r.ok()) << overrides;
    EXPECT_NE(r.error().message.find("`cfg`"), std::string::npos);
    EXPECT_NE(r.error().message.find(reason), std::string::npos) << r.error().message;
  }
  json lacking = json::parse(encode_config_compact(default_config()));
  lacking.erase("site");
  Result<std::string> r = call("save_config", json{{"cfg", lacking}}.dump());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("missing field `site`"), std::string::npos) << r.error().message;
  EXPECT_EQ(copy_config(state_), default_config());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "quillmarsh-mc"));
}

TEST_F(Commands, SaveConfigStoresAndWritesDroppingExtraKeys) {
  EXPECT_EQ(*call("save_config", saved(R"({"server":"mc.example.org","token":"abc","note":"extra"})")), "null");
  EXPECT_EQ(copy_config(state_).server, "mc.example.org");
  std::string file = test::read_text(dir_ / "quillmarsh-mc" / "config.json");
  EXPECT_EQ(file, encode_config_pretty(copy_config(state_)));
  EXPECT_EQ(file.find("note"), std::string::npos);
  // The array form too.
  EXPECT_EQ(*call("save_config", R"({"cfg":["h",1,"t",2,"s","u"]})"), "null");
  EXPECT_EQ(copy_config(state_), (AppConfig{"h", 1, "t", 2, "s", "u"}));
}

TEST_F(Commands, AFailedWriteLeavesTheNewSettingsInEffect) {
  test::write_text(dir_ / "blocker", "x");
  AppState state(default_config(), dir_ / "blocker" / "config.json");
  Result<std::string> r = dispatch_command_json(state, "save_config", saved(R"({"server":"new"})"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Not a directory (os error 20)");
  EXPECT_EQ(json::parse(*dispatch_command_json(state, "get_config", "{}"))["server"], "new");
}

TEST_F(Commands, SwitchingOffStopsTheClientAndClearsThePort) {
  AppConfig c = default_config();
  c.token = "t";
  replace_config(state_, c);
  ASSERT_EQ(*call("set_enabled", R"({"on":true})"), "null");
  store_client(state_, std::move(platform::start_process({test::lingering_program().program, test::lingering_program().args,
                                                          std::nullopt, true}).value()));
  int pid = state_.hosting.client->id();
  with_hosting(state_, [&](Hosting& h) { h.port = 25565; });
  EXPECT_EQ(*call("set_enabled", R"({"on":false})"), "null");
  EXPECT_FALSE(test::process_alive(pid)) << "the client has ended";
  EXPECT_EQ(*call("status"), R"({"enabled":false,"local_port":null,"frpc_running":false,"tunnel_up":false,"message":"","rtt_ms":null,"problem":null,"notice":null,"world":null,"download":null})");
  EXPECT_EQ(*call("set_enabled", R"({"on":false})"), "null") << "off while off";
}

}  // namespace
}  // namespace qm
