// A shell without a window for the tests: it records every event and lets the test call the
// commands as the page would.
#pragma once

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "shell.h"

namespace qm::test {

class HeadlessShell : public Shell, public EventSink {
 public:
  void set_command_handler(CommandHandler handler) override { handler_ = std::move(handler); }
  void set_setup(SetupStep step) override { setup_ = std::move(step); }
  // Starts the application and returns at once; the test is the event loop.
  int run() override {
    setup_(*this);
    return 0;
  }

  void emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mutex_);
    if (event == "status") statuses_.push_back(nlohmann::json::parse(payload));
    changed_.notify_all();
  }

  Result<std::string> call(std::string_view name, std::string_view args = "{}") { return handler_(name, args); }

  // Waits for a status for which `done` holds, up to `timeout_ms`; the last status seen.
  template <class F>
  std::optional<nlohmann::json> wait_for_status(F done, int timeout_ms) {
    std::unique_lock lock(mutex_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      for (; seen_ < statuses_.size(); ++seen_)
        if (done(statuses_[seen_])) return statuses_[seen_++];
      if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
    }
  }


 private:
  CommandHandler handler_;
  SetupStep setup_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<nlohmann::json> statuses_;
  size_t seen_ = 0;
};

}  // namespace qm::test
