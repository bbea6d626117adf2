// The platform's half of Helper (process_support.h): process_support-posix.cc, -win32.cc.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/process_support.h"

namespace qm::test {

// Nothing when the program could not be started.
std::unique_ptr<Helper::Process, Helper::Drop> start_helper(const std::vector<std::string>& argv,
                                                            const std::string& cwd);
// Appends what the program wrote within the time; false once its output has ended or the time is up.
bool read_output(Helper::Process& process, std::string& out, int timeout_ms);
int wait_helper(Helper::Process& process, int timeout_ms);
void stop_helper(Helper::Process& process);
int helper_pid(const Helper::Process& process);

}  // namespace qm::test
