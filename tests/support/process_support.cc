// What Helper does alike on every platform: the lines of its output.
#include "tests/support/process_support.h"

#include <chrono>

#include "tests/support/process_support_backend.h"
#include "tests/support/support.h"

namespace qm::test {

// Turns a program's raw output into lines, leaving starting, reading, waiting and stopping to the
// platform's backend. Output gathers in buffer_ until a newline completes a line, which then moves
// to lines_.
Helper::Helper(std::vector<std::string> argv, const std::string& cwd) : process_(start_helper(argv, cwd)) {}
Helper::Helper(Helper&&) noexcept = default;
Helper& Helper::operator=(Helper&&) noexcept = default;
Helper::~Helper() { stop(); }

// Lines up to the match are used up, so the next call sees only later ones; an unfinished last
// line is not searched.
bool Helper::wait_for(const std::string& text, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::milliseconds(timeout_ms));
  for (;;) {
    size_t nl;
    while ((nl = buffer_.find('\n')) != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      lines_.push_back(line);
      if (line.find(text) != std::string::npos) return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Checked after the buffered lines, so a time-out of 0 can still find one already read.
    if (left.count() <= 0 || !process_) return false;
    if (!read_output(*process_, buffer_, static_cast<int>(left.count()))) return false;
  }
}

int Helper::wait_exit(int timeout_ms) { return process_ ? wait_helper(*process_, scaled_ms(timeout_ms)) : -1; }

// The process object stays, with its pid reset to -1, so a second stop finds nothing to end.
void Helper::stop() {
  if (process_) stop_helper(*process_);
}

int Helper::pid() const { return process_ ? helper_pid(*process_) : -1; }

}  // namespace qm::test
