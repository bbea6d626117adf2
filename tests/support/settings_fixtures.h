// The fixtures of the settings tests, shared by the tests that hold everywhere and those that
// hold on POSIX alone (a test suite keeps one fixture class across its files).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/command_text.h"
#include "mc-core/config.h"
#include "mc-core/platform/env.h"
#include "app/shell.h"
#include "app/startup.h"
#include "tests/support/test_support.h"

namespace qm::settings_fixtures {

using test::ScopedEnv;

inline std::string valid_with_server(const std::string& server) {
  return R"({"server":")" + server +
         R"(","server_port":7001,"token":"tok","remote_port":25566,"site":"https://s","frpc_url":"https://u"})";
}

// Points the data directory at a temporary folder and keeps a config.json next to the test
// program out of the way (or puts one there) for one test.
class ConfigStore : public ::testing::Test {
 protected:
  ConfigStore() : beside_exe_(platform::executable_path()->parent_path() / "config.json") {
    std::filesystem::remove(beside_exe_);
  }
  ~ConfigStore() override { std::filesystem::remove(beside_exe_); }

  std::filesystem::path in_data_dir() const { return dir_ / "quillmarsh-mc" / "config.json"; }

  test::DataFolder dir_;
  std::filesystem::path beside_exe_;
};

// Takes what start-up registers and runs nothing: no set-up step, so no supervisor thread
// outlives the test.
class RegisteringShell : public Shell {
 public:
  // Start-up's state lives until the process ends and is never torn down; kept reachable here,
  // as the program keeps it, so that the leak checker does not count it once the test is over.
  void set_command_handler(CommandHandler handler) override {
    static auto* kept = new std::vector<CommandHandler>;  // never destroyed, like the state
    kept->push_back(handler);
    handler_ = std::move(handler);
  }
  void set_setup(SetupStep) override {}
  int run() override { return 0; }
  void end() override {}  // run returned at once
  Result<std::string> call(std::string_view name, std::string_view args = "{}") {
    return test::call_with_text(handler_, name, args);
  }

 private:
  CommandHandler handler_;
};

inline nlohmann::json notice_of(RegisteringShell& shell) {
  return nlohmann::json::parse(*shell.call("status"))["notice"];
}

// The data directory in a temporary folder that the user "nobody" can reach, and no
// config.json next to the test program unless the test puts one there.
class StartUp : public ::testing::Test {
 protected:
  StartUp() : beside_exe_(platform::executable_path()->parent_path() / "config.json") {
    std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
    std::filesystem::remove(beside_exe_);
  }
  ~StartUp() override { std::filesystem::remove(beside_exe_); }

  std::filesystem::path folder() const { return dir_ / "quillmarsh-mc"; }
  std::filesystem::path in_data_dir() const { return folder() / "config.json"; }
  std::vector<std::string> names_in_folder() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder()))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  test::DataFolder dir_;
  std::filesystem::path beside_exe_;
};

inline std::string page_settings(const std::string& token) {
  return nlohmann::json{{"cfg",
                         {{"server", "mc.example.org"},
                          {"server_port", 7000},
                          {"token", token},
                          {"remote_port", 25565},
                          {"site", default_config().site},
                          {"frpc_url", default_config().frpc_url}}}}
      .dump();
}

}  // namespace qm::settings_fixtures
