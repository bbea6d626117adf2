// Helper's programs as children of the test (fork and exec).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/process_support_backend.h"

namespace qm::test {

struct Helper::Process {
  int pid = -1;
  int in = -1;   // the child's standard input, written by nobody: closing it tells the child to end
  int out = -1;  // the child's standard output
};

void Helper::Drop::operator()(Process* process) const {
  stop_helper(*process);
  delete process;
}

std::unique_ptr<Helper::Process, Helper::Drop> start_helper(const std::vector<std::string>& argv,
                                                            const std::string& cwd) {
  std::unique_ptr<Helper::Process, Helper::Drop> p(new Helper::Process);
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return p;
  std::vector<std::string> copy = argv;
  pid_t parent = getpid();
  p->pid = fork();
  if (p->pid == 0) {
    // A test that dies (a sanitizer's report ends it at once) takes its helpers along: an
    // orphaned frps would hold ctest's output pipe open and stall the run until its time-out.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(125);
    dup2(in[0], 0);
    dup2(out[1], 1);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  p->in = in[1];
  p->out = out[0];
  return p;
}

bool read_output(Helper::Process& p, std::string& out, int timeout_ms) {
  if (p.out < 0) return false;
  pollfd fd{p.out, POLLIN, 0};
  if (poll(&fd, 1, timeout_ms) <= 0) return false;
  char chunk[4096];
  ssize_t n = read(p.out, chunk, sizeof chunk);
  if (n <= 0) return false;
  out.append(chunk, static_cast<size_t>(n));
  return true;
}

int wait_helper(Helper::Process& p, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {  // once at least, so that a time-out of 0 asks whether it has ended
    int status = 0;
    if (p.pid > 0 && waitpid(p.pid, &status, WNOHANG) == p.pid) {
      p.pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void stop_helper(Helper::Process& p) {
  if (p.in >= 0) close(p.in);
  if (p.out >= 0) close(p.out);
  p.in = p.out = -1;
  if (p.pid > 0) {
    kill(p.pid, SIGKILL);
    waitpid(p.pid, nullptr, 0);
    p.pid = -1;
  }
}

int helper_pid(const Helper::Process& p) { return p.pid; }

}  // namespace qm::test
