// Runs the page's commands away from the shell's event loop, so that neither the window nor the
// browser page's server ever waits on the network or the disk.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "mc-core/base/result.h"
#include "app/shell.h"

namespace qm {

struct CommandRunnerLimits {
  size_t parallel = 8;  // unordered commands running at once
  size_t ordered = 32;  // ordered commands waiting or running
};

// Commands the handler names as ordered (those that change the settings or the switch) run one
// at a time, in the order they came, on one worker. Every other command runs on a thread of its own, so a
// slow one (a network probe, LAN discovery) never holds up another. A call beyond the limits is
// refused at once rather than queued behind the slow ones.
class CommandRunner {
 public:
  using Answer = std::function<void(Result<nlohmann::ordered_json> answer)>;

  explicit CommandRunner(Shell::CommandHandler handler, CommandRunnerLimits limits = {});

  // Never blocks. `answer` runs exactly once, on a worker thread, or on the calling thread
  // when the call is refused.
  void submit(std::string command, nlohmann::ordered_json args, Answer answer);

 private:
  struct Core;
  std::shared_ptr<Core> core_;  // shared with the workers, which may outlive the runner
};

}  // namespace qm
