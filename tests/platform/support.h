// What the platform tests need of the system beyond the platform layer itself, with one backend
// per platform (support-posix.cc, support-win32.cc): a listening socket, the environment, other
// processes, and the program's own arguments.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/handle.h"
#include "platform/net.h"

namespace qm::test {

// A listening TCP socket on 127.0.0.1 with a port of the system's choice.
class Listener {
 public:
  explicit Listener(int backlog = 64);
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();
  bool ok() const { return handle_ != platform::kNoHandle; }
  uint16_t port() const { return port_; }
  // A connection that arrives within the time, or nothing.
  std::optional<platform::TcpStream> accept_within(std::chrono::milliseconds wait);

 private:
  platform::NativeHandle handle_ = platform::kNoHandle;
  uint16_t port_ = 0;
};

// Sets (or with nothing removes) an environment variable; the text is UTF-8.
void set_env(const std::string& name, const std::optional<std::string>& value);
// Sets a variable to a value that is no valid Unicode in the system's own form.
void set_env_ill_formed(const std::string& name);

// The arguments the program was started with, in UTF-8, its own name first.
std::vector<std::string> program_arguments(int argc, char** argv);

int process_id_of_self();
bool process_alive(int id);
void kill_process(int id);

// True when the program runs under wine rather than on Windows or Linux itself.
bool under_wine();

// The file name a program of the given stem has here ("java.exe" on Windows, "java" elsewhere).
std::string program_file_name(const std::string& stem);

}  // namespace qm::test
