// What the tests need of the system beyond the platform layer itself, with one backend per
// platform (support-posix.cc, support-win32.cc): a listening socket, the environment, other
// processes, the program's own arguments, digests, and the host's view of a path. The platform
// tests and the tests of the modules above them share it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mc-core/platform/handle.h"
#include "mc-core/base/result.h"
#include "mc-core/platform/net.h"

namespace qm::test {

// A listening TCP socket on an IPv4 loopback address and a port of the system's choice (or the
// one given). `share_port`: it asks to share the port with sockets that are bound to it already
// (SO_REUSEPORT on POSIX, SO_REUSEADDR on Windows), as a program that wants their connections would.
// With a backlog of -1 the port is only bound and never listens: a connection to it is refused,
// and while the object lives no other program can take the port (a port merely released may be
// handed to the next program that asks for any port).
class Listener {
 public:
  explicit Listener(const std::string& ip = "127.0.0.1", int backlog = 64, uint16_t port = 0, bool share_port = false);
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();
  bool ok() const { return handle_ != platform::kNoHandle; }
  uint16_t port() const { return port_; }
  // Stops listening, so that another program may take the port.
  void release();
  // A connection that arrives within the time, or nothing.
  std::optional<platform::TcpStream> accept_within(std::chrono::milliseconds wait);

 private:
  platform::NativeHandle handle_ = platform::kNoHandle;
  uint16_t port_ = 0;
};

// A port of the system's choice on 127.0.0.1, held for the life of the object for a peer
// program that the test starts on it (frps, a Minecraft server, a WebDriver). The socket is
// bound with SO_REUSEADDR and never listens: a program that listens on the port with
// SO_REUSEADDR of its own, as Go's, Node's, GLib's and Chromium's servers do, joins it while it is
// held, and no other program is handed the port meanwhile (binds to port 0 and outgoing
// connections pass over a port that a socket holds). So a test never picks a port and releases
// it for someone else to take before its peer binds it.
class HeldPort {
 public:
  HeldPort();
  HeldPort(HeldPort&& other) noexcept : handle_(other.handle_), port_(other.port_) {
    other.handle_ = platform::kNoHandle;
  }
  HeldPort& operator=(HeldPort&& other) noexcept;
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  ~HeldPort();
  uint16_t port() const { return port_; }
  operator uint16_t() const { return port_; }

 private:
  platform::NativeHandle handle_ = platform::kNoHandle;
  uint16_t port_ = 0;
};

// How many times longer than on a quick machine the tests wait for anything: the variable
// QM_TEST_TIME_SCALE (1 when unset), which scripts/test.sh raises under the sanitizers and on
// small machines. Every deadline of a wait in the tests is one of these.
double time_scale();
inline std::chrono::milliseconds scaled(std::chrono::milliseconds wait) {
  return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(wait.count()) * time_scale()));
}
inline int scaled_ms(int ms) { return static_cast<int>(scaled(std::chrono::milliseconds(ms)).count()); }
// Checks `done` every `every` until it holds; false once the deadline (scaled) has passed
// without it. The last check comes after the deadline, so a slow check still counts.
template <class Check>
bool wait_until(Check done, std::chrono::milliseconds deadline,
                std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
  const auto until = std::chrono::steady_clock::now() + scaled(deadline);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > until) return done();
    std::this_thread::sleep_for(every);
  }
}

// Sets (or with nothing removes) an environment variable; the text is UTF-8.
void set_env(const std::string& name, const std::optional<std::string>& value);
// Sets a variable to a value that is no valid Unicode in the system's own form.
void set_env_ill_formed(const std::string& name);
// The variable's value as the system holds it (on POSIX even when it is not UTF-8).
std::optional<std::string> get_env(const std::string& name);

// The arguments the program was started with, in UTF-8, its own name first.
std::vector<std::string> program_arguments(int argc, char** argv);

int process_id_of_self();
// How many threads this process has now.
int threads_of_this_process();
bool process_alive(int id);
// True once the process has ended and been waited for (on POSIX: not even a zombie is left).
bool process_gone(int id);
void kill_process(int id);
// Ids of the live processes whose program is that file.
std::vector<int> processes_running(const std::filesystem::path& program);
// Whether the process leads a session of its own (POSIX); nothing where the system tells no such
// thing of a process (Windows).
std::optional<bool> leads_its_own_session(int id);
// A program that runs for a minute doing nothing, to stand in for a client: /bin/sleep on
// POSIX, the platform tests' own lingering helper on Windows.
struct LingeringProgram {
  std::filesystem::path program;
  std::vector<std::string> args;
};
LingeringProgram lingering_program();
// Starts a program that is no child of this one (as a program left by an earlier run): on POSIX
// through a shell that has ended since, on Windows with its handle closed at once. Its id, or -1.
int start_detached(const std::filesystem::path& program, const std::vector<std::string>& args);
// A program that ends at once with exit code 0.
LingeringProgram quick_program();

// The system's own error for a condition, with the number this system gives it (ENOEXEC or
// ERROR_BAD_EXE_FORMAT for std::errc::executable_format_error, and so on).
Error system_error_of(std::errc condition);

// The system's errors for a program that security software refused or removed, with their
// names: Windows's ERROR_VIRUS_INFECTED and ERROR_VIRUS_DELETED; none on POSIX.
std::vector<std::pair<std::string, Error>> security_software_errors();

// Makes a named pipe (a FIFO) under the path; false where a folder can hold none (Windows).
bool make_named_pipe(const std::filesystem::path& path);

// The permission bits of a file's mode (POSIX); nothing where files have no mode (Windows).
std::optional<unsigned> file_mode(const std::filesystem::path& path);

// Puts this process into a new job that ends every process in it once its last handle closes
// (as some launchers and terminals run programs), one that lets children leave it or one that
// does not. False where the system has no jobs (POSIX) or the job could not be made.
bool enter_job_that_ends_its_processes(bool children_may_leave);

// True when the program runs under wine rather than on Windows or Linux itself.
bool under_wine();

// Windows: brings the session's desktop up now, on this process's display (wine starts its
// desktop, the taskbar's notification area with it, for the first process that needs it, with
// that process's environment: a later test's program without a display must not be the one).
// Elsewhere nothing.
void bring_up_desktop();

// The file name a program of the given stem has here ("java.exe" on Windows, "java" elsewhere).
std::string program_file_name(const std::string& stem);

// The path as the host system names it: under wine the Linux path of a Windows one (the
// programs the tests start on the host, node and frps, are given such paths); elsewhere the
// path itself.
std::string host_path(const std::filesystem::path& path);

// The SHA-256 of the bytes in lower-case hexadecimal, computed apart from the platform layer.
std::string sha256_hex(std::string_view data);

// The first English phrase of a text meant for a Chinese reader: two or more Latin words in a
// row ("frpc", "SHA-256" or a path alone are not one); "" when none.
std::string english_phrase(std::string_view text);
inline bool has_no_english_sentence(std::string_view text) { return english_phrase(text).empty(); }

}  // namespace qm::test
