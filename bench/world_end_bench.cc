// From the world's death to its client stopped: a real Minecraft server run as a "java" process
// (the world, found as the program finds it, by the socket it listens on) is killed as a crash
// kills the game, while a supervisor pass has a client forwarding its port. Measured is the
// time from the kill to the end of the client's process, as a waiter on that process sees it.
// The supervisor itself sits in its pause: no pass runs in between.
// Usage: world_end_bench [RUNS]   (the goal: every run within 100 ms)
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "tests/support/process_support.h"
#include "tests/support/status_support.h"
#include "tests/support/test_support.h"
#include "app/state.h"
#include "app/supervisor.h"
#include "mc-core/tunnel.h"
#include "app/world_watch.h"

using namespace qm;
using Clock = std::chrono::steady_clock;

namespace {

struct NoSink : EventSink {
  void emit(std::string_view, std::string_view) override {}
};

// One run: the world's death to the client's end, in microseconds; nothing when the run broke.
std::optional<double> one_run(const std::string& java) {
  test::Helper world = test::start_minecraft_server({0}, java);
  if (!world.wait_for("ready")) return std::nullopt;
  const std::vector<uint16_t> ports = test::ports_of_ready(world);
  if (ports.size() != 1) return std::nullopt;
  const uint16_t port = ports[0];

  AppConfig config = default_config();
  config.server = "127.0.0.1";
  config.token = "t";
  AppState& state = *new AppState(config, data_dir() / "config.json");  // the supervisor's, as in the program
  switch_hosting_on(state);
  std::optional<platform::ProcessWatch> client_end;
  std::optional<uint16_t> forwarded;
  SupervisorDeps deps = system_supervisor_deps();
  deps.find_lan_port = [port] { return std::optional<uint16_t>(port); };
  deps.ensure_client = [](const std::string&, const platform::ProgressFn&) -> Result<Ok> { return Ok{}; };
  deps.write_client_config = [](const AppConfig&, uint16_t) -> Result<std::filesystem::path> {
    return client_config_path();
  };
  deps.start_client = [&]() -> Result<platform::ChildProcess> {
    // A client that stays up without a server: what stopping it takes is the same.
    Result<platform::ChildProcess> child = platform::start_process(
        {test::lingering_program().program, test::lingering_program().args, std::nullopt, true});
    if (!child) return child;
    Result<platform::ProcessWatch> watch = child->watch();
    if (!watch) {
      (void)child->terminate();
      return watch.error();
    }
    client_end.emplace(std::move(*watch));
    return child;
  };
  deps.send_report = [](const AppConfig&, uint16_t) {};
  deps.watch_game_logs = {};
  // The pass ends in its pause, which lasts: the world's end must not need a pass.
  std::atomic<bool> pausing{false};
  deps.sleep = [&](std::chrono::milliseconds) {
    pausing = true;  // the watch was set before the pause
    std::this_thread::sleep_for(std::chrono::seconds(3));
  };
  NoSink sink;
  SupervisorMemory memory;
  std::thread supervisor([&] { run_supervisor_pass(state, sink, deps, memory); });
  for (auto until = Clock::now() + std::chrono::seconds(10); !pausing && Clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!pausing || !view_hosting(state).running || !client_end) {
    supervisor.join();
    return std::nullopt;
  }
  Clock::time_point ended{};
  std::thread waiter([&] {
    client_end->wait_for_end();
    ended = Clock::now();
  });
  const Clock::time_point killed = Clock::now();
  ::kill(world.pid(), SIGKILL);
  // Bounded: a client never stopped is ended here after 3 s, and the run counts that long.
  std::thread guard([&] {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stop_client(state);
  });
  waiter.join();
  guard.join();
  supervisor.join();
  return std::chrono::duration<double, std::micro>(ended - killed).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  test::DataFolder dir;
  test::TempDir bin;
  const std::string java = test::java_lookalike(bin / "bin");
  std::vector<double> times;
  for (int i = 0; i < runs; ++i)
    if (std::optional<double> t = one_run(java)) times.push_back(*t);
  if (times.empty()) {
    std::fprintf(stderr, "no run completed\n");
    return 1;
  }
  std::sort(times.begin(), times.end());
  std::printf("world's death to client stopped, %zu runs: median %.2f ms, slowest %.2f ms (goal: 100 ms)\n",
              times.size(), times[times.size() / 2] / 1000, times.back() / 1000);
  return times.back() <= 100'000 ? 0 : 1;
}
