// A shell without a window for the tests: it records every status (status_recorder.h) and lets
// the test call the commands as the page would.
#pragma once

#include <chrono>
#include <optional>

#include "tests/support/command_text.h"
#include "app/shell.h"
#include "tests/support/status_recorder.h"

namespace qm::test {

class HeadlessShell : public Shell, public StatusRecorder {
 public:
  void set_command_handler(CommandHandler handler) override { handler_ = std::move(handler); }
  void set_setup(SetupStep step) override { setup_ = std::move(step); }
  // Starts the application and returns at once; the test is the event loop.
  int run() override {
    setup_(*this);
    return 0;
  }

  // The test is the event loop, and run returned long ago.
  void end() override {}

  Result<std::string> call(std::string_view name, std::string_view args = "{}") {
    return call_with_text(handler_, name, args);
  }

  // Waits for a status after the last one it gave for which `done` holds, up to `timeout_ms`.
  template <class F>
  std::optional<nlohmann::ordered_json> wait_for_status(F done, int timeout_ms) {
    return wait_for_next(done, std::chrono::milliseconds(timeout_ms));
  }

 private:
  CommandHandler handler_;
  SetupStep setup_;
};

}  // namespace qm::test
