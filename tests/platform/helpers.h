// The platform tests' program doubles as the child process they start: run with "--helper" and
// a role, it plays that role instead of running the tests.
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "platform/env.h"

namespace qm::test {

// Plays the role in args[0] with the rest as its arguments; gives the exit code.
int run_helper(const std::vector<std::string>& args);

// The path of this test program, to start it as a helper.
inline std::filesystem::path self() { return *platform::executable_path(); }

inline std::vector<std::string> helper_args(std::vector<std::string> role_and_args) {
  role_and_args.insert(role_and_args.begin(), "--helper");
  return role_and_args;
}

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      path_ = std::filesystem::temp_directory_path() / ("qm-platform-" + std::to_string(random()));
      std::error_code ec;
      if (std::filesystem::create_directory(path_, ec)) return;
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace qm::test
