// Child processes, per platform.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/handle.h"
#include "result.h"

namespace qm::platform {

struct StartOptions {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> working_dir;
  bool output_to_null = true;  // standard output and error to the null device, else inherited
};

// A started child process. Dropping the handle closes it and never ends the process.
// On POSIX the handle is a pidfd, so it can never signal a recycled process id.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Without waiting: nothing while the process runs, else its exit code.
  Result<std::optional<int>> try_wait();
  // Ends the process at once with exit code 1 (the process gets no chance to clean up).
  Status terminate();
  // Waits until the process has ended and gives its exit code.
  Result<int> wait();

  int id() const { return pid_; }

 private:
  friend Result<ChildProcess> start_process(const StartOptions&);
  void release();

  int pid_ = -1;
  NativeHandle handle_ = kNoHandle;
  std::optional<int> exit_code_;
};

// Starts a program by path; standard input and the environment are inherited.
Result<ChildProcess> start_process(const StartOptions& options);

// Runs a program found by name with empty standard input, captures standard output and error
// through pipes and waits until it has ended and both are read. Nothing when it cannot start.
std::optional<std::string> run_and_capture(const std::string& program,
                                           const std::vector<std::string>& args);

}  // namespace qm::platform
