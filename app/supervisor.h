// The background loop that turns the on/off switch into a hosted world.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "config.h"
#include "event_sink.h"
#include "http.h"
#include "platform/process.h"
#include "result.h"
#include "state.h"

namespace qm {

// Everything a pass waits on or reaches outside AppState; the system's own in production,
// others in tests (a clock that does not really sleep, say).
struct SupervisorDeps {
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::optional<uint16_t>()> find_lan_port;
  std::function<Result<Ok>(const std::string& url, const ProgressFn& progress)> ensure_client;
  std::function<Result<std::filesystem::path>(const AppConfig&, uint16_t)> write_client_config;
  std::function<Result<platform::ChildProcess>()> start_client;
  std::function<void(const AppConfig&, uint16_t)> send_report;
};

SupervisorDeps system_supervisor_deps();

// One pass: classify, do at most one piece of work, publish one status, pause.
void run_supervisor_pass(AppState& state, EventSink& sink, const SupervisorDeps& deps);

// Passes without end; the thread ends with the process.
[[noreturn]] void run_supervisor(AppState& state, EventSink& sink, const SupervisorDeps& deps);

}  // namespace qm
