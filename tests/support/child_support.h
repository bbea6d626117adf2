// Runs a piece of the program in a child process with a deadline: a call that blocks for good
// or a process that dies fails the test with a clear message instead of hanging or ending it.
#pragma once

#include "tests/support/support.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

namespace qm::test {

struct ChildOutcome {
  bool finished = false;  // the body returned within the deadline
  std::string output;     // what it returned
  std::string trouble;    // otherwise: what happened instead
};

// The body's text goes back through a pipe; gtest assertions in the child would be lost, so the
// body reports and the parent checks.
inline ChildOutcome run_in_child(const std::function<std::string()>& body, std::chrono::milliseconds limit) {
  int out[2];
  if (pipe(out) != 0) return {false, "", "no pipe"};
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    std::string text = body();
    for (size_t done = 0; done < text.size();) {
      ssize_t n = ::write(out[1], text.data() + done, text.size() - done);
      if (n <= 0) _exit(97);
      done += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(out[1]);
  ChildOutcome outcome;
  limit = test::scaled(limit);
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool open = true;
  while (open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char chunk[4096];
    ssize_t n = read(out[0], chunk, sizeof chunk);
    if (n <= 0)
      open = false;
    else
      outcome.output.append(chunk, static_cast<size_t>(n));
  }
  close(out[0]);
  if (open) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (open)
    outcome.trouble = "still running after " + std::to_string(limit.count()) + " ms: it blocked";
  else if (WIFSIGNALED(status))
    outcome.trouble = "died of signal " + std::to_string(WTERMSIG(status));
  else if (WEXITSTATUS(status) != 0)
    outcome.trouble = "exited with " + std::to_string(WEXITSTATUS(status));
  else
    outcome.finished = true;
  return outcome;
}

}  // namespace qm::test
