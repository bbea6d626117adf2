// Records the statuses the engine publishes, for the tests to read and wait for (any thread may
// publish).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/event_sink.h"
#include "tests/support/support.h"

namespace qm::test {

class StatusRecorder : public EventSink {
 public:
  void emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(event, "status") << "the engine publishes statuses alone";
    if (event == "status") statuses_.push_back(nlohmann::ordered_json::parse(payload));
    changed_.notify_all();
  }

  // Every status since the last take.
  std::vector<nlohmann::ordered_json> take() {
    std::lock_guard lock(mutex_);
    given_ = 0;
    return std::exchange(statuses_, {});
  }

  // The messages and problems of the last `count` statuses, one a line: what a failed wait saw.
  std::string recent(size_t count = 8) {
    std::lock_guard lock(mutex_);
    std::string out = "the last statuses:";
    for (size_t i = statuses_.size() > count ? statuses_.size() - count : 0; i < statuses_.size(); ++i)
      out += "\n  " + statuses_[i].value("message", std::string()) + " | " +
             statuses_[i].value("problem", nlohmann::ordered_json()).dump();
    return out;
  }

  // The first status since the last take for which `done` holds, within the time-out (scaled).
  template <class F>
  std::optional<nlohmann::ordered_json> wait_for(F done, std::chrono::milliseconds timeout) {
    size_t from = 0;
    return wait_from(from, done, timeout);
  }

  // The first status after the one this last gave for which `done` holds, within the time-out
  // (scaled): each status is looked at once.
  template <class F>
  std::optional<nlohmann::ordered_json> wait_for_next(F done, std::chrono::milliseconds timeout) {
    return wait_from(given_, done, timeout);
  }

 private:
  template <class F>
  std::optional<nlohmann::ordered_json> wait_from(size_t& seen, F done, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
    for (;;) {
      for (; seen < statuses_.size(); ++seen)
        if (done(statuses_[seen])) return statuses_[seen++];
      if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<nlohmann::ordered_json> statuses_;
  size_t given_ = 0;
};

}  // namespace qm::test
