// Helper programs the tests start: real servers and clients, ended with the test.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace qm::test {

inline std::string node_dir() { return QM_TEST_NODE_DIR; }
inline std::string tools_dir() { return QM_TOOLS_BIN_DIR; }

// A child with its standard input and output on pipes. Closing its input tells helpers that
// watch it to end; the destructor kills and reaps it in any case.
class Helper {
 public:
  explicit Helper(std::vector<std::string> argv, const std::string& cwd = "") {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // A test that dies (a sanitizer's report ends it at once) takes its helpers along: an
      // orphaned frps would hold ctest's output pipe open and stall the run until its time-out.
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(125);
      dup2(in[0], 0);
      dup2(out[1], 1);
      if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  Helper(const Helper&) = delete;
  ~Helper() { stop(); }

  // Reads standard output until a line holding `text` appears; false on time-out or exit.
  bool wait_for(const std::string& text, int timeout_ms = 15000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      size_t nl;
      while ((nl = buffer_.find('\n')) != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        lines_.push_back(line);
        if (line.find(text) != std::string::npos) return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char chunk[4096];
      ssize_t n = read(stdout_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Waits for the child to end by itself; its exit code, or -1 after the time-out.
  int wait_exit(int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(10000);
    }
    return -1;
  }

  void stop() {
    if (stdin_ >= 0) close(stdin_);
    if (stdout_ >= 0) close(stdout_);
    stdin_ = stdout_ = -1;
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  int pid() const { return pid_; }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  int pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffer_;
  std::vector<std::string> lines_;
};

// A real Minecraft server on the given ports of 127.0.0.1, running `program` (node by default).
inline Helper start_minecraft_server(const std::vector<uint16_t>& ports, const std::string& program = "node") {
  std::vector<std::string> argv = {program, node_dir() + "/mc-server.js"};
  for (uint16_t p : ports) argv.push_back(std::to_string(p));
  return Helper(argv, node_dir());
}

}  // namespace qm::test
