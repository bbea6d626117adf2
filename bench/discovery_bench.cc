// Time per call of the three paths of find_lan_port, and, side by side, the cost of getting
// the Java processes and their listening ports by starting the usual command-line tools.
// Usage: discovery_bench [OTHER_PROCESSES [RUNS]] (default 300 and 200: the median of RUNS calls;
// the other processes live a minute, so under wine, where each start is slow, use fewer)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/net_support.h"
#include "tests/support/status_support.h"
#include "tests/support/test_support.h"
#include "bench/bench_support.h"
#include "bench/discovery_tools.h"
#include "bench/launcher_log.h"
#include "mc-core/detect.h"
#include "mc-core/platform/env.h"
#include "mc-core/platform/net.h"
#include "mc-core/platform/process.h"
#include "mc-core/platform/proctable.h"

using namespace qm;

// A game stand-in that answers the status request at once, so that the figures measure
// discovery rather than the Node.js server's reply time (about 2.5 ms here).
int run_greeter(uint16_t port) {
  test::Listener listener("127.0.0.1", 64, port);
  std::printf("ready\n");
  std::fflush(stdout);
  const std::string reply = test::status_packet(test::vanilla_status_json());
  for (;;) {
    std::optional<platform::TcpStream> visitor = listener.accept_within(std::chrono::hours(1));
    if (!visitor) continue;
    unsigned char request[64];
    visitor->set_timeouts(std::chrono::seconds(1));  // a caller that only checks the port says nothing
    (void)visitor->receive_once(request, sizeof request);
    visitor->send_all(reply);
  }
}

// Starts a program that the run ends.
platform::ChildProcess start_role(const std::filesystem::path& program, std::vector<std::string> args) {
  auto child = platform::start_process({program, std::move(args)});
  if (!child) {
    std::fprintf(stderr, "cannot start %s: %s\n", platform::path_to_utf8(program).c_str(),
                 child.error().message.c_str());
    std::exit(1);
  }
  return std::move(*child);
}

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--greeter") return run_greeter(static_cast<uint16_t>(std::atoi(argv[2])));
  int others = argc > 1 ? std::atoi(argv[1]) : 300;
  test::TempDir dir;
  test::set_env("APPDATA", platform::path_to_utf8(dir.path()));
  const std::filesystem::path self = *platform::executable_path();
  std::vector<platform::ChildProcess> running;
  // Other processes, as on any desktop: the tests' stand-in that sleeps a minute (/bin/sleep on POSIX).
  const test::LingeringProgram other = test::lingering_program();
  for (int i = 0; i < others; ++i) running.push_back(start_role(other.program, other.args));
  // A program whose file is named like Java: this one, as the game stand-in.
  std::filesystem::create_directories(dir / "bin");
  std::filesystem::path java = dir / "bin" / test::program_file_name("java");
  std::error_code ec;
  std::filesystem::create_hard_link(self, java, ec);
  if (ec) std::filesystem::copy_file(self, java);
  uint16_t game_port, dead_port;
  {
    test::Listener a, b;
    game_port = a.port();
    dead_port = b.port();
  }
  platform::ChildProcess game = start_role(java, {"--greeter", std::to_string(game_port)});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!platform::tcp_connect(platform::loopback_v4(game_port), std::chrono::seconds(1)).ok()) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "the game did not start\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto log = dir / ".minecraft" / "logs" / "latest.log";
  auto write_log = [&](uint16_t port) { test::write_text(log, bench::launcher_log(port)); };
  const int runs = argc > 2 ? std::atoi(argv[2]) : 200;

  write_log(game_port);
  double log_hit = bench::median_us(runs, [] { find_lan_port(); });
  double probe = bench::median_us(runs, [&] { probe_game(game_port, std::chrono::milliseconds(800)); });
  double refused = bench::median_us(runs, [&] { probe_game(dead_port, std::chrono::milliseconds(800)); });
  write_log(dead_port);
  std::optional<uint16_t> found = find_lan_port();
  if (found != game_port) bench::fail("the game's port was not found through the tables");
  std::optional<std::set<uint16_t>> floor_ports = bench::minimal_java_ports();
  if (floor_ports && !floor_ports->count(game_port)) bench::fail("the minimal walk does not find the game's port");
  double socket_path = bench::median_us(runs, [] { find_lan_port(); });
  // The same two sets, from the system's tables and from the tools, while the game runs: with no
  // Java process the tables' walk would end before the sockets are asked for. Against the
  // minimal walk, alternated: ours, the floor, ours, ...
  double tables = bench::median_us(runs, [] { platform::listening_ports_of(platform::java_process_ids()); });
  std::optional<bench::Alternated> against_floor, path_against_floor;
  if (floor_ports) {
    against_floor = bench::alternate(
        runs / 5, 5, [] { platform::listening_ports_of(platform::java_process_ids()); },
        [] { (void)bench::minimal_java_ports(); });
    path_against_floor = bench::alternate(
        runs / 5, 5, [] { find_lan_port(); }, [] { (void)bench::minimal_java_ports(); });
  }
  double tools = bench::median_us(runs / 4, [] { bench::run_usual_tools(); });
  std::filesystem::remove(log);
  (void)game.terminate();
  (void)game.wait();
  double nothing = bench::median_us(runs, [] { find_lan_port(); });

  for (platform::ChildProcess& p : running) (void)p.terminate();
  for (platform::ChildProcess& p : running) (void)p.wait();

  std::printf("other processes running: %d\n", others);
  std::printf("find_lan_port, log hit:      %8.3f ms per call\n", log_hit / 1000);
  std::printf("find_lan_port, socket path:  %8.3f ms per call\n", socket_path / 1000);
  std::printf("find_lan_port, nothing:      %8.3f ms per call\n", nothing / 1000);
  std::printf("  of which: one probe of the answering game %.3f ms, one of the dead port %.3f ms\n", probe / 1000,
              refused / 1000);
  std::printf("Java processes and ports from the system's tables: %8.3f ms\n", tables / 1000);
  std::printf("the same by starting %s: %8.3f ms (%.1f times as much)\n", bench::usual_tools(), tools / 1000,
              tools / tables);
  std::printf("socket path against the tables: %.2f times their cost\n", socket_path / tables);
  if (against_floor) {
    std::printf(
        "as uid %u, against the minimal walk (readdir /proc, exe links, the Java processes' fd links, one "
        "sock_diag dump per family):\n",
        bench::account_id());
    bench::print_alternated("  Java processes and ports from the tables", *against_floor);
    bench::print_alternated("  find_lan_port, socket path (its probe of the game included)", *path_against_floor);
  }
  std::printf("socket path against the tools: the tools cost %.1f times as much\n", tools / socket_path);
  return 0;
}
