// Start-up with settings files that cannot be used: it goes on at once, tells the page, and the
// first save keeps the old file beside the new one.
#include "app/startup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "mc-core/config.h"
#include "tests/support/headless_shell.h"
#include "mc-core/platform/env.h"
#include "tests/support/settings_fixtures.h"
#include "tests/support/test_support.h"

namespace qm {
namespace {

using namespace settings_fixtures;

using nlohmann::json;
using namespace std::chrono_literals;
using test::read_text;
using test::write_text;

TEST_F(StartUp, ABrokenSettingsFileIsToldAndKeptAtTheFirstSave) {
  // One trailing comma; `site` and `frpc_url` are ones the page cannot edit.
  const std::string broken =
      R"({"server":"mine","server_port":7001,"token":"secret","remote_port":25566,"site":"https://own.example","frpc_url":"https://own.example/frpc.tar.gz#sha256=00",})";
  write_text(in_data_dir(), broken);
  write_text(folder() / "config.json.broken", "from an earlier start");
  RegisteringShell shell;
  run(shell);

  const std::string reason = decode_config(broken).error().message;
  const std::string data = platform::path_to_utf8(in_data_dir());
  EXPECT_EQ(notice_of(shell), "设置文件 " + data + " 无法读取：" + reason +
                                  "。现用默认设置；旧文件不会被覆盖，保存设置时将保留为 " + data + ".broken.2。");
  EXPECT_EQ(json::parse(*shell.call("get_config"))["server"], default_config().server);
  EXPECT_EQ(read_text(in_data_dir()), broken) << "start-up only reads";
  EXPECT_EQ(names_in_folder(), (std::vector<std::string>{"config.json", "config.json.broken"}));

  ASSERT_EQ(*shell.call("save_config", page_settings("t1")), "null");
  EXPECT_EQ(decode_config(read_text(in_data_dir()))->token, "t1");
  EXPECT_EQ(read_text(folder() / "config.json.broken.2"), broken) << "the old settings, whole";
  EXPECT_EQ(read_text(folder() / "config.json.broken"), "from an earlier start");
  EXPECT_TRUE(notice_of(shell).is_null()) << "told until the save";

  // Later saves replace the new file as usual.
  ASSERT_EQ(*shell.call("save_config", page_settings("t2")), "null");
  EXPECT_EQ(decode_config(read_text(in_data_dir()))->token, "t2");
  EXPECT_EQ(names_in_folder(), (std::vector<std::string>{"config.json", "config.json.broken", "config.json.broken.2"}));
}

}  // namespace
}  // namespace qm
