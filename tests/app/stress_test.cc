// A thousand supervisor passes with the real frpc killed at random moments and hosting switched
// on and off at random from another thread. Not timed: it checks what is left behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/syscall.h>

#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "app/commands.h"
#include "tests/support/frp_support.h"
#include "tests/support/net_support.h"
#include "tests/support/operator_world.h"
#include "tests/support/proc_support.h"
#include "app/supervisor.h"
#include "mc-core/tunnel.h"

namespace qm {
namespace {

struct NullSink : EventSink {
  void emit(std::string_view, std::string_view) override {}
};

// Children of this process: how many are zombies, and the ids of live ones running `program`.
struct Children {
  int zombies = 0;
  std::vector<int> running;
};
Children children_of_this_process(const std::filesystem::path& program) {
  Children c;
  DIR* proc = opendir("/proc");
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string stat = test::read_proc_file(std::string("/proc/") + e->d_name + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    std::sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid);
    if (ppid != getpid()) continue;
    if (state == 'Z') {
      ++c.zombies;
      continue;
    }
    std::error_code ec;
    if (std::filesystem::read_symlink(std::string("/proc/") + e->d_name + "/exe", ec) == program)
      c.running.push_back(std::atoi(e->d_name));
  }
  closedir(proc);
  return c;
}

// Kills the process only if the id still names our frpc: the supervisor may have reaped it
// since the scan, and the id may belong to somebody else by now. The pidfd pins the process.
void kill_if_still_frpc(int pid) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return;
  std::error_code ec;
  if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == client_exe_path())
    syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
  close(fd);
}

size_t open_descriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

TEST(Stress, AThousandPassesLeaveNoZombieNoDescriptorAndAtMostOneClient) {
  test::DataFolder dir;
  test::HeldPort frps_port, public_port;
  // frps refuses the proxy's port, so frpc stays logged in while nothing listens on the public
  // port: the tunnel probe of every status is refused at once instead of waiting 1.5 s.
  test::Frps frps(dir.path(), frps_port, "t", "allowPorts = [{ single = " + std::to_string(frps_port) + " }]\n");
  ASSERT_TRUE(frps.ready());
  test::install_real_frpc(client_exe_path());

  AppState state(test::loopback_settings(frps_port, "t", public_port), dir / "config.json");  // no site: no reports
  SupervisorMemory memory;
  NullSink sink;
  SupervisorDeps deps = system_supervisor_deps();
  deps.sleep = [](std::chrono::milliseconds) {};
  // No world answers on the LAN port: each status learns that at once (a port that accepted
  // and stayed silent would make every status wait out the world's status time-out).
  test::ClosedPort closed_lan;
  const uint16_t lan_port = closed_lan;
  deps.find_lan_port = [lan_port] { return std::optional<uint16_t>(lan_port); };
  std::set<int> clients_started;
  std::mutex started_lock;
  deps.start_client = [&] {
    Result<platform::ChildProcess> child = start_client();
    std::lock_guard lock(started_lock);
    if (child) clients_started.insert(child->id());
    return child;
  };
  const size_t descriptors_before = open_descriptors();

  std::atomic<bool> done{false};
  std::atomic<size_t> most_alive_seen_by_chaos{0};
  std::atomic<int> switched_off_records_holding_something{0};
  std::thread chaos([&] {
    std::mt19937 rng(7);
    while (!done) {
      // Between any two steps of a pass: never two clients, and no switched-off record that
      // still holds a client or shows a port.
      size_t alive_now = children_of_this_process(client_exe_path()).running.size();
      most_alive_seen_by_chaos = std::max(most_alive_seen_by_chaos.load(), alive_now);
      with_hosting(state, [&](Hosting& h) {
        if (!h.enabled.load() && (h.client || h.port || h.problem)) ++switched_off_records_holding_something;
      });
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(100, 3000)(rng)));
      int dice = std::uniform_int_distribution<int>(0, 9)(rng);
      if (dice < 5) {
        for (int pid : children_of_this_process(client_exe_path()).running) kill_if_still_frpc(pid);
      } else {
        nlohmann::ordered_json args = {{"on", dice < 8}};
        (void)dispatch_command(state, "set_enabled", args);
      }
    }
  });
  size_t most_alive = 0;
  for (int i = 0; i < 1000; ++i) {
    run_supervisor_pass(state, sink, deps, memory);
    most_alive = std::max(most_alive, children_of_this_process(client_exe_path()).running.size());
  }
  done = true;
  chaos.join();
  EXPECT_LE(most_alive, 1u);
  EXPECT_LE(most_alive_seen_by_chaos.load(), 1u);
  EXPECT_EQ(switched_off_records_holding_something.load(), 0);
  EXPECT_GT(clients_started.size(), 20u) << "clients were killed and started again many times";

  (void)dispatch_command(state, "set_enabled", nlohmann::ordered_json{{"on", false}});
  run_supervisor_pass(state, sink, deps, memory);
  Children left = children_of_this_process(client_exe_path());
  EXPECT_TRUE(left.running.empty());
  EXPECT_EQ(left.zombies, 0);
  EXPECT_EQ(open_descriptors(), descriptors_before);
  // Switched off at the end: the state holds no client and no port.
  EXPECT_FALSE(state.enabled.load());
  EXPECT_FALSE(client_is_running(state));
  EXPECT_EQ(view_hosting(state).port, std::nullopt);
}

}  // namespace
}  // namespace qm
