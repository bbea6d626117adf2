// The platform tests' program doubles as the child process they start: run with "--helper" and
// a role, it plays that role instead of running the tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "mc-core/platform/env.h"
#include "tests/support/test_support.h"  // TempDir

namespace qm::test {

// Plays the role in args[0] with the rest as its arguments; gives the exit code.
int run_helper(const std::vector<std::string>& args);

// The path of this test program, to start it as a helper.
inline std::filesystem::path self() { return *platform::executable_path(); }

inline std::vector<std::string> helper_args(std::vector<std::string> role_and_args) {
  role_and_args.insert(role_and_args.begin(), "--helper");
  return role_and_args;
}

}  // namespace qm::test
