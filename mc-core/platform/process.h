// Child processes, per platform.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mc-core/platform/handle.h"
#include "mc-core/base/result.h"

namespace qm::platform {

// How long a started program may live.
enum class ChildLifetime {
  // In a session of its own, so that it outlives the program (see start_process).
  outlives_program,
  // Ended by the system as soon as this program ends, however it ends (killed included): on
  // Linux by the parent's death signal (which also comes when the thread that started it ends:
  // start it from a thread that outlives it), on Windows by a job of the program's own that ends
  // its processes once the program's last handle to it goes, with the program.
  ends_with_program,
};

struct StartOptions {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> working_dir;
  bool output_to_null = true;  // standard output and error to the null device, else inherited
  ChildLifetime lifetime = ChildLifetime::outlives_program;
};

// A second hold on a process, for a thread that waits for its end while the ChildProcess stays
// where it is: ended, released or moved meanwhile, the watch still refers to that very process.
class ProcessWatch {
 public:
  ProcessWatch(ProcessWatch&& other) noexcept : handle_(other.handle_) { other.handle_ = kNoHandle; }
  ProcessWatch& operator=(ProcessWatch&&) = delete;
  ProcessWatch(const ProcessWatch&) = delete;
  ~ProcessWatch();

  // Blocks until the process has ended (it is not reaped: that stays the ChildProcess's).
  void wait_for_end();

 private:
  friend class ChildProcess;
  explicit ProcessWatch(NativeHandle handle) : handle_(handle) {}
  NativeHandle handle_ = kNoHandle;
};

// A started child process, or a process taken over with adopt_process. Dropping the handle
// closes it and never ends the process. On POSIX the handle is a pidfd, so it can never signal
// a recycled process id.
class ChildProcess {
 public:
  // What try_wait and wait give for an adopted process once it has ended: the system tells a
  // process's exit code only to its parent.
  static constexpr int kExitCodeUnknown = -1;

  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Without waiting: nothing while the process runs, else its exit code.
  Result<std::optional<int>> try_wait();
  // Ends the process at once (it gets no chance to clean up). Its exit code then reads 137 on
  // POSIX (128 + SIGKILL) and 1 on Windows.
  Status terminate();
  // Waits until the process has ended and gives its exit code.
  Result<int> wait();

  // A watch on this process; fails where the system gives no second handle to wait on.
  Result<ProcessWatch> watch() const;

  int id() const { return pid_; }
  // The system's handle of the process (a pidfd on POSIX), still owned by this object.
  NativeHandle native_handle() const { return handle_; }
  // True for a process this program did not start (adopt_process).

 private:
  friend Result<ChildProcess> start_process(const StartOptions&);
  friend Result<ChildProcess> adopt_process(uint32_t);
  void release();

  int pid_ = -1;
  NativeHandle handle_ = kNoHandle;
  bool adopted_ = false;
  std::optional<int> exit_code_;
};

// Whether a started program may be given `folder` (an absolute path) as its working folder.
// Windows bounds a process's current folder by MAX_PATH: 260 UTF-16 units with its final
// backslash and the terminating NUL, so at most kLongestWorkingFolder units before them (and a
// longer one crashes the start under wine). Other systems set no such bound. Looks at the
// path's text alone.
inline constexpr size_t kLongestWorkingFolder = 258;
bool working_folder_fits(const std::filesystem::path& folder);

// Starts a program by path. One that outlives the program is started in a session of its own: no
// signal of the program's terminal reaches it (on Windows: a process group of its own, no console,
// and outside the program's job where the job allows it). One that ends with the program stays in
// its session and process group. The environment is inherited, and on Windows standard input is
// the null device.
Result<ChildProcess> start_process(const StartOptions& options);

// Takes hold of a running process that this program did not start, such as a tunnel client left
// by an earlier run: it can then be watched and ended like a child, but its exit code stays
// unknown (ChildProcess::kExitCodeUnknown). The handle refers to that very process even if the
// id is reused later; whether the id still named the process meant is the caller's check.
Result<ChildProcess> adopt_process(uint32_t process_id);

// Runs a program found by name with empty standard input, captures standard output and error
// through pipes and waits until it has ended and both are read. Nothing when it cannot start.
std::optional<std::string> run_and_capture(const std::string& program, const std::vector<std::string>& args);

}  // namespace qm::platform
