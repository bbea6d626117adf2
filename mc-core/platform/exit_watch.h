// Waiting for the end of a process that this program did not start (the world's Java process),
// per platform: a pidfd on Linux, the process's handle on Windows. Either refers to that very
// process, so an id used again later is never mistaken for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "mc-core/base/result.h"

namespace qm::platform {

// One thread waits; any thread may interrupt its wait.
struct ExitWatch;
struct ExitWatchCloser {
  void operator()(ExitWatch* watch) const;
};
using ExitWatchHandle = std::unique_ptr<ExitWatch, ExitWatchCloser>;

// A watch of the running process `process_id`, or the system's reason why there is none (no such
// process, one ended already, not ours to watch). Whether the id still named the process meant
// is the caller's check (process_start_time, once the watch holds it).
Result<ExitWatchHandle> watch_process_exit(uint32_t process_id);

enum class ExitWait {
  ended,        // the process has ended (and stays so for every later wait)
  timed_out,    // it runs on
  interrupted,  // interrupt_exit_watch was called
};
ExitWait wait_for_exit(ExitWatch& watch, std::chrono::milliseconds timeout);

// Ends the current wait, or the next one at once when none is under way.
void interrupt_exit_watch(ExitWatch& watch);

}  // namespace qm::platform
