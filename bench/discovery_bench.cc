// Time per call of the three paths of find_lan_port, and, side by side, the cost of getting
// the Java processes and their listening ports by starting the usual command-line tools.
// Usage: discovery_bench [OTHER_PROCESSES] (default 300)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "../tests/net_support.h"
#include "../tests/process_support.h"
#include "../tests/status_support.h"
#include "../tests/test_support.h"
#include "bench_support.h"
#include "detect.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/proctable.h"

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
    (void)visitor->receive_once(request, sizeof request);
    visitor->send_all(reply);
  }
}

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--greeter") return run_greeter(static_cast<uint16_t>(std::atoi(argv[2])));
  int others = argc > 1 ? std::atoi(argv[1]) : 300;
  test::TempDir dir;
  setenv("APPDATA", dir.path().c_str(), 1);
  std::vector<pid_t> sleepers;
  for (int i = 0; i < others; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      execl("/bin/sleep", "sleep", "600", nullptr);
      _exit(1);
    }
    sleepers.push_back(pid);
  }
  std::filesystem::create_directories(dir / "bin");
  std::string java = (dir / "bin" / "java").string();
  std::error_code ec;
  std::string self = platform::executable_path()->string();
  std::filesystem::create_hard_link(self, java, ec);
  if (ec) std::filesystem::copy_file(self, java);
  uint16_t game_port, dead_port;
  {
    test::Listener a, b;
    game_port = a.port();
    dead_port = b.port();
  }
  test::Helper game({java, "--greeter", std::to_string(game_port)});
  if (!game.wait_for("ready")) {
    std::fprintf(stderr, "the game did not start\n");
    return 1;
  }
  auto log = dir / ".minecraft" / "logs" / "latest.log";
  auto write_log = [&](uint16_t port) {
    test::write_text(log, std::string(60000, 'x') + "\n[12:00:00] [Render thread/INFO]: [System] [CHAT] Local game hosted on port " +
                              std::to_string(port) + "\n");
  };
  const int runs = 200;

  write_log(game_port);
  double log_hit = bench::median_us(runs, [] { find_lan_port(); });
  double probe = bench::median_us(runs, [&] { probe_game(game_port, std::chrono::milliseconds(800)); });
  double refused = bench::median_us(runs, [&] { probe_game(dead_port, std::chrono::milliseconds(800)); });
  write_log(dead_port);
  double socket_path = bench::median_us(runs, [] { find_lan_port(); });
  std::filesystem::remove(log);
  game.stop();
  double nothing = bench::median_us(runs, [] { find_lan_port(); });

  // The same two sets, from the kernel's tables and from the tools.
  double tables = bench::median_us(runs, [] { platform::listening_ports_of(platform::java_process_ids()); });
  double tools = bench::median_us(runs / 4, [] {
    platform::run_and_capture("pgrep", {"-x", "java"});
    platform::run_and_capture("ss", {"-ltnpH"});
  });

  for (pid_t pid : sleepers) kill(pid, SIGKILL);
  for (pid_t pid : sleepers) waitpid(pid, nullptr, 0);

  std::printf("other processes running: %d\n", others);
  std::printf("find_lan_port, log hit:      %8.3f ms per call\n", log_hit / 1000);
  std::printf("find_lan_port, socket path:  %8.3f ms per call\n", socket_path / 1000);
  std::printf("find_lan_port, nothing:      %8.3f ms per call\n", nothing / 1000);
  std::printf("  of which: one probe of the answering game %.3f ms, one of the dead port %.3f ms\n", probe / 1000,
              refused / 1000);
  std::printf("Java processes and ports from /proc:         %8.3f ms\n", tables / 1000);
  std::printf("the same by starting pgrep -x java and ss:   %8.3f ms (%.1f times as much)\n", tools / 1000,
              tools / tables);
  std::printf("socket path against the tools: the tools cost %.1f times as much\n", tools / socket_path);
  return 0;
}
