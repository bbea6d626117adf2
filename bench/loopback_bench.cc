// The page's calls to the loopback server while strangers hold 200 connections open to it:
// each call must answer within 100 ms. Prints the median and the slowest call of each kind of
// hostility and ends with status 1 when any call took longer.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "loopback_server.h"
#include "platform/net.h"
#include "raw_http.h"
#include "request_guard.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A call of exactly 100 ms still meets the goal, because the check at the end of each kind asks
// for more than this.
constexpr auto kGoal = 100ms;
constexpr int kStrangers = 200;
constexpr int kCalls = 50;

// Sleeps in slices of 20 ms and looks at the flag between them, so a stranger in a one-second
// pause notices the end of its round soon and does not hold up the join.
void pause_unless_over(std::chrono::milliseconds d, const std::atomic<bool>& over) {
  for (auto end = Clock::now() + d; !over && Clock::now() < end;) std::this_thread::sleep_for(20ms);
}

}  // namespace

int main() {
  const std::string secret(64, '9');
  qm::LoopbackRoutes routes;
  routes.posts["/call"] = [](std::string_view) { return qm::HttpReply{200, "application/json", "{}"}; };
  auto server = qm::LoopbackServer::start(std::move(routes), secret);
  // The comma yields 2 after printing, so a server that cannot start is told apart from status 1,
  // a missed goal.
  if (!server) return std::fprintf(stderr, "%s\n", server.error().message.c_str()), 2;
  const uint16_t port = (*server)->port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string call = "POST /call HTTP/1.1\r\n" + host + qm::kSecretHeader + ": " + secret +
                           "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
  const std::string line = "X-Flood: " + std::string(1000, 'a') + "\r\n";
  struct Kind {
    const char* what;
    std::function<void(qm::platform::TcpStream&, const std::atomic<bool>&)> hold;
  };
  const std::vector<Kind> kinds = {
      {"none", nullptr},
      {"slow header lines",
       [&](auto& s, auto& over) {
         // No blank line is ever sent, so the request head stays open while one more header line
         // arrives each second.
         if (!s.send_all("POST /call HTTP/1.1\r\n" + host)) return;
         while (!over && s.send_all("X-Slow: 1\r\n")) pause_unless_over(1000ms, over);
       }},
      {"header flood",
       [&](auto& s, auto& over) {
         if (!s.send_all("GET / HTTP/1.1\r\n" + host)) return;
         while (!over && s.send_all(line)) {
         }
       }},
      {"chunked body",
       [&](auto& s, auto& over) {
         if (!s.send_all("POST /call HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n")) return;
         // The chunk size is hexadecimal: 3e8 is 1000, the number of bytes that follow. No
         // zero-sized chunk is sent, so the body never ends by itself.
         while (!over && s.send_all("3e8\r\n" + std::string(1000, 'c') + "\r\n")) {
         }
       }},
  };
  bool met = true;
  for (const Kind& kind : kinds) {
    std::atomic<bool> over{false};
    std::vector<std::thread> strangers;
    // The kind "none" has an empty hold, so no thread starts and its figures are the baseline for
    // the others.
    for (int i = 0; kind.hold && i < kStrangers; ++i)
      strangers.emplace_back([&] {
        while (!over) {
          auto s = qm::platform::tcp_connect(qm::platform::loopback_v4(port), 5s);
          if (s && s->set_timeouts(2s)) kind.hold(*s, over);
          // A stranger whose connection ended or failed comes back after this pause, which keeps
          // the pressure up for the whole round.
          pause_unless_over(20ms, over);
        }
      });
    // Gives the strangers half a second to connect before the first call is timed.
    std::this_thread::sleep_for(500ms);
    std::vector<double> ms;
    for (int i = 0; i < kCalls; ++i) {
      auto begin = Clock::now();
      bool ok = qm::test::raw_request(port, call).status == 200;
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
      // A failed call counts as 1e9 ms, so a quick refusal cannot pass for a fast answer and the
      // goal is missed.
      if (!ok) ms.back() = 1e9;
    }
    // The flag must be set before the joins, since the threads loop until they see it. They also
    // refer to variables of this round, so they have to end before it does.
    over = true;
    for (auto& t : strangers) t.join();
    std::sort(ms.begin(), ms.end());
    std::printf("%-18s median %7.2f ms   slowest %7.2f ms\n", kind.what, ms[ms.size() / 2], ms.back());
    if (ms.back() > std::chrono::duration<double, std::milli>(kGoal).count()) met = false;
  }
  std::printf(met ? "every call within 100 ms\n" : "a call took longer than 100 ms\n");
  return met ? 0 : 1;
}
