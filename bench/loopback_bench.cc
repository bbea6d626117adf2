// The page's calls to the loopback server while strangers hold connections open to it: each
// call must answer within 100 ms. The strangers are another process in a session of its own,
// as another account's program would be (the scheduler then shares the processor between the
// two sessions, not between their threads); they connect again as soon as they are cut. The
// page's calls, each on a fresh connection, run for longer than the server's request deadline,
// so that they also meet the strangers' reconnecting after it. Prints the median, 99th
// percentile and slowest call (and the median and slowest connection set-up) of each kind and
// the processor time the program and the strangers took, and ends with status 1 when any call
// took longer than the goal.
//
// Usage: loopback_bench [calls per kind, 300 by default] [only the kinds whose name holds this]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "shells/loopback/loopback_server.h"
#include "mc-core/platform/net.h"
#include "shells/loopback/request_guard.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kGoal = 100ms;
constexpr auto kBetweenCalls = 50ms;

// Sleeps in slices of 20 ms and looks at the flag between them, so a stranger in a one-second
// pause notices the end of its round soon and does not hold up the join.
void pause_unless_over(std::chrono::milliseconds d, const std::atomic<bool>& over) {
  for (auto end = Clock::now() + d; !over && Clock::now() < end;) std::this_thread::sleep_for(20ms);
}

double ms_since(Clock::time_point begin) {
  return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
}

// One of the page's calls on a fresh connection: the time to the whole answer (1e9 when it
// failed), and of that the time to the connection.
struct Timing {
  double total = 1e9, connect = 0;
};

Timing page_call(uint16_t port, const std::string& request) {
  Timing t;
  auto begin = Clock::now();
  auto stream = qm::platform::tcp_connect(qm::platform::loopback_v4(port), 10s);
  t.connect = ms_since(begin);
  if (!stream || !stream->set_timeouts(10s) || !stream->send_all(request)) return t;
  std::string all;
  unsigned char buffer[4096];
  for (long n; (n = stream->receive_once(buffer, sizeof buffer)) > 0;) all.append(reinterpret_cast<char*>(buffer), n);
  if (all.rfind("HTTP/1.1 200 ", 0) == 0) t.total = ms_since(begin);
  return t;
}

double at(const std::vector<double>& sorted, double fraction) {
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(fraction * static_cast<double>(sorted.size())))];
}

struct Kind {
  const char* what;
  int strangers;
  // What a stranger does once connected, until it is cut or the kind is over.
  std::function<void(qm::platform::TcpStream&, const std::string& host, const std::atomic<bool>& over)> hold;
};

const std::vector<Kind>& kinds() {
  static const std::string line = "X-Flood: " + std::string(1000, 'a') + "\r\n";
  static const std::string chunk = "3e8\r\n" + std::string(1000, 'c') + "\r\n";
  auto idle = [](auto&, auto&, auto& over) { pause_unless_over(60s, over); };
  static const std::vector<Kind> all = {
      {"none", 0, nullptr},
      {"200 idle openers", 200, idle},
      {"200 slow header lines", 200,
       [](auto& s, auto& host, auto& over) {
         if (!s.send_all("POST /call HTTP/1.1\r\n" + host)) return;
         while (!over && s.send_all("X-Slow: 1\r\n")) pause_unless_over(1000ms, over);
       }},
      {"200 header floods", 200,
       [](auto& s, auto& host, auto& over) {
         if (!s.send_all("GET / HTTP/1.1\r\n" + host)) return;
         while (!over && s.send_all(line)) {
         }
       }},
      {"200 chunked bodies", 200,
       [](auto& s, auto& host, auto& over) {
         if (!s.send_all("POST /call HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n")) return;
         while (!over && s.send_all(chunk)) {
         }
       }},
      {"200 reconnecting", 200, [](auto&, auto&, auto&) {}},
      {"300 idle, over the cap", 300, idle},
  };
  return all;
}

// The strangers' process: holds kind `k`'s connections to `port`, says "ready" on its output
// once each has connected, and ends when its input closes.
int strangers_main(size_t k, uint16_t port) {
  const Kind& kind = kinds().at(k);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  std::atomic<bool> over{false};
  std::atomic<int> connected{0};
  std::vector<std::thread> strangers;
  for (int i = 0; i < kind.strangers; ++i)
    strangers.emplace_back([&] {
      bool counted = false;
      while (!over) {
        auto s = qm::platform::tcp_connect(qm::platform::loopback_v4(port), 5s);
        if (s && s->set_timeouts(2s)) {
          if (!counted) counted = true, ++connected;
          kind.hold(*s, host, over);
        }
        pause_unless_over(20ms, over);
      }
    });
  for (auto end = Clock::now() + 30s; connected < kind.strangers && Clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(500ms);  // every stranger under way
  if (write(1, "ready\n", 6) != 6) over = true;
  char byte;
  while (read(0, &byte, 1) > 0) {
  }
  over = true;
  for (auto& t : strangers) t.join();
  return 0;
}

// A strangers' process for kind `k` in a session of its own, ready once `start` returns.
struct StrangersProcess {
  pid_t pid = -1;
  int to = -1;  // closing it ends the process
};

StrangersProcess start_strangers(size_t k, uint16_t port) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_adddup2(&files, in[0], 0);
  posix_spawn_file_actions_adddup2(&files, out[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::string kind = std::to_string(k), port_text = std::to_string(port);
  char* argv[] = {const_cast<char*>("loopback_bench"), const_cast<char*>("--strangers"), kind.data(), port_text.data(),
                  nullptr};
  StrangersProcess p;
  if (posix_spawn(&p.pid, "/proc/self/exe", &files, &attr, argv, environ) != 0) p.pid = -1;
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  close(in[0]);
  close(out[1]);
  p.to = in[1];
  char said[6];
  if (p.pid < 0 || read(out[0], said, sizeof said) != sizeof said) p.pid = -1;
  close(out[0]);
  return p;
}

// Ends the process: the processor time it took, in seconds.
double stop_strangers(StrangersProcess& p) {
  close(p.to);
  int status = 0;
  rusage used{};
  if (p.pid > 0) wait4(p.pid, &status, 0, &used);
  return static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
         static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
}

double own_cpu_seconds() {
  rusage used{};
  getrusage(RUSAGE_SELF, &used);
  return static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
         static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--strangers") == 0)
    return strangers_main(std::stoul(argv[2]), static_cast<uint16_t>(std::stoul(argv[3])));
  const int calls = argc > 1 ? std::atoi(argv[1]) : 300;
  const std::string only = argc > 2 ? argv[2] : "";
  if (calls < 1) return std::fprintf(stderr, "usage: loopback_bench [calls per kind] [kind]\n"), 2;
  const std::string secret(64, '9');
  qm::LoopbackRoutes routes;
  routes.posts["/call"] = [](std::string_view) { return qm::HttpReply{200, "application/json", "{}"}; };
  auto server = qm::LoopbackServer::start(std::move(routes), secret);
  if (!server) return std::fprintf(stderr, "%s\n", server.error().message.c_str()), 2;
  const uint16_t port = (*server)->port();
  const std::string call = "POST /call HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                           qm::kSecretHeader + ": " + secret + "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
  std::printf("%d calls per kind, one every %lld ms\n", calls, static_cast<long long>(kBetweenCalls.count()));
  std::printf("%-24s %9s %9s %9s %12s %12s %7s %10s %10s\n", "strangers", "median", "p99", "slowest", "median conn.",
              "slowest conn.", "failed", "our CPU", "theirs");
  bool met = true;
  for (size_t k = 0; k < kinds().size(); ++k) {
    const Kind& kind = kinds()[k];
    if (std::string(kind.what).find(only) == std::string::npos) continue;
    StrangersProcess strangers;
    if (kind.strangers > 0 && (strangers = start_strangers(k, port)).pid < 0)
      return std::fprintf(stderr, "the strangers' process did not start\n"), 2;
    double cpu_before = own_cpu_seconds();
    auto began = Clock::now();
    std::vector<double> total, connect;
    int failed = 0;
    for (int i = 0; i < calls; ++i) {
      Timing t = page_call(port, call);
      failed += t.total >= 1e9;
      total.push_back(t.total);
      connect.push_back(t.connect);
      std::this_thread::sleep_for(kBetweenCalls);
    }
    double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    double ours = (own_cpu_seconds() - cpu_before) / seconds;
    double theirs = kind.strangers > 0 ? stop_strangers(strangers) / seconds : 0;
    std::sort(total.begin(), total.end());
    std::sort(connect.begin(), connect.end());
    std::printf("%-24s %6.2f ms %6.2f ms %6.2f ms %9.2f ms %9.2f ms %7d %5.2f cores %5.2f cores\n", kind.what,
                at(total, 0.5), at(total, 0.99), total.back(), at(connect, 0.5), connect.back(), failed, ours, theirs);
    std::fflush(stdout);
    if (total.back() > std::chrono::duration<double, std::milli>(kGoal).count()) met = false;
  }
  std::printf(met ? "every call within 100 ms\n" : "a call took longer than 100 ms\n");
  return met ? 0 : 1;
}
