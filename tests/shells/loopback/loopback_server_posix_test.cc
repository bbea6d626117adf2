// The loopback web server against strangers without the secret: slow, huge and many
// connections must neither keep the page's own calls waiting nor grow the program's memory.
// (The program's memory is read from /proc.)
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "shells/loopback/loopback_server.h"
#include "mc-core/platform/net.h"
#include "tests/support/raw_http.h"
#include "shells/loopback/request_guard.h"
#include "tests/support/support.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The resident memory of this process, the server's included.
size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

class Strangers : public ::testing::Test {
 protected:
  void SetUp() override {
    LoopbackRoutes routes;
    routes.page_html = "<!doctype html><title>page</title>";
    routes.posts["/call"] = [](std::string_view) { return HttpReply{200, "application/json", "{\"ok\":true}"}; };
    routes.too_large = HttpReply{413, "application/json", "{\"ok\":false}"};
    auto started = LoopbackServer::start(std::move(routes), secret_);
    ASSERT_TRUE(started.ok()) << started.error().message;
    server_ = std::move(*started);
  }
  uint16_t port() const { return server_->port(); }
  std::string host_line() const { return "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n"; }
  std::string page_call() const {
    return "POST /call HTTP/1.1\r\n" + host_line() + kSecretHeader + ": " + secret_ +
           "\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
  }
  // Sends `head`, then `more()` again and again until the server stops taking it or `limit`
  // bytes have gone: the bytes sent.
  size_t flood(const std::string& head, const std::function<std::string()>& more, size_t limit) {
    auto stream = platform::tcp_connect(platform::loopback_v4(port()), 2s);
    if (!stream || !stream->set_timeouts(10s) || !stream->send_all(head)) return 0;
    size_t sent = head.size();
    while (sent < limit) {
      std::string piece = more();
      if (!stream->send_all(piece)) break;
      sent += piece.size();
    }
    return sent;
  }

  const std::string secret_ = std::string(64, '9');
  std::unique_ptr<LoopbackServer> server_;
};

// A stranger's way of holding a connection: what it sends after connecting, until the server
// cuts it or the test ends (it then connects again).
struct Hostility {
  const char* what;
  int connections;
  std::function<bool(platform::TcpStream&, const std::string& host_line, const std::atomic<bool>& over)> hold;
};

// Waits up to `d` in short steps, ending early when the test is over.
void pause_unless_over(std::chrono::milliseconds d, const std::atomic<bool>& over) {
  for (auto end = Clock::now() + d; !over && Clock::now() < end;) std::this_thread::sleep_for(20ms);
}

TEST_F(Strangers, ThePagesCallsAnswerWhileHostileConnectionsAreOpen) {
  const std::string line(1000, 'a');
  const std::vector<Hostility> table = {
      {"200 sending one header line a second", 200,
       [](platform::TcpStream& s, const std::string& host, const std::atomic<bool>& over) {
         if (!s.send_all("POST /call HTTP/1.1\r\n" + host)) return false;
         while (!over) {
           pause_unless_over(1000ms, over);
           if (!s.send_all("X-Slow: 1\r\n")) return false;
         }
         return true;
       }},
      {"200 sending header lines without end", 200,
       [&line](platform::TcpStream& s, const std::string& host, const std::atomic<bool>& over) {
         if (!s.send_all("GET / HTTP/1.1\r\n" + host)) return false;
         std::string block;
         for (int i = 0; i < 64; ++i) block += "X-Flood: " + line + "\r\n";
         while (!over)
           if (!s.send_all(block)) return false;
         return true;
       }},
      {"200 sending a chunked body without end", 200,
       [&line](platform::TcpStream& s, const std::string& host, const std::atomic<bool>& over) {
         if (!s.send_all("POST /call HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n")) return false;
         while (!over)
           if (!s.send_all("3e8\r\n" + line + "\r\n")) return false;
         return true;
       }},
      // Connections come faster than threads start: each is handed to a thread kept from an
      // earlier one, and the listener's backlog takes the bursts.
      {"200 leaving as soon as they are in, again and again", 200,
       [](platform::TcpStream&, const std::string&, const std::atomic<bool>&) { return true; }},
      {"300 sending nothing, more than may be open at once", 300,
       [](platform::TcpStream&, const std::string&, const std::atomic<bool>& over) {
         while (!over) pause_unless_over(1000ms, over);
         return true;
       }},
  };
  for (const Hostility& h : table) {
    SCOPED_TRACE(h.what);
    std::atomic<bool> over{false};
    std::atomic<int> connected{0};
    std::vector<std::thread> strangers;
    for (int i = 0; i < h.connections; ++i) {
      strangers.emplace_back([&] {
        bool counted = false;
        while (!over) {
          auto stream = platform::tcp_connect(platform::loopback_v4(port()), 5s);
          if (!stream || !stream->set_timeouts(2s)) {
            pause_unless_over(50ms, over);
            continue;
          }
          if (!counted) {
            counted = true;
            ++connected;
          }
          h.hold(*stream, host_line(), over);
          pause_unless_over(20ms, over);  // cut: connects again
        }
      });
    }
    for (auto end = Clock::now() + 60s; connected < h.connections && Clock::now() < end;)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(connected, h.connections);
    std::this_thread::sleep_for(200ms);  // every stranger under way
    // The page's calls, timed against a deadline meant for a slow machine under sanitizers
    // (bench/loopback_bench holds them to 100 ms).
    for (int i = 0; i < 5; ++i) {
      auto started = Clock::now();
      // On a loaded machine a connection may wait for the listener's backlog (a lost SYN is sent
      // again after 1 s, then 3 s): the whole deadline goes to the connection as well.
      test::RawAnswer answer = test::raw_request(port(), page_call(), test::scaled(8s));
      auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
      EXPECT_EQ(answer.status, 200) << "call " << i << " after " << took.count() << " ms";
      EXPECT_LT(took, test::scaled(8s)) << "call " << i;
    }
    over = true;
    for (auto& t : strangers) t.join();
  }
}

// A stranger whose every request is refused as malformed (400, which keeps the connection)
// holds it at most 10 s in all, however it spaces its requests; the page's own connection,
// which presented the secret, gets 10 s for each request and stays as long as it asks.
TEST_F(Strangers, AConnectionWithoutTheSecretHasTenSecondsInAll) {
  // How long a connection lasts sending `request` every `every`, at most `limit`; `answers`
  // counts the answers of `status` it got.
  auto hold = [&](const std::string& request, std::chrono::milliseconds every, std::chrono::seconds limit, int status,
                  int& answers) {
    auto stream = platform::tcp_connect(platform::loopback_v4(port()), 5s);
    if (!stream || !stream->set_timeouts(limit)) return Clock::duration::zero();
    const auto opened = Clock::now();
    while (Clock::now() - opened < limit) {
      if (!stream->send_all(request)) break;
      unsigned char buffer[4096];
      long n = stream->receive_once(buffer, sizeof buffer);
      if (n <= 0) break;
      if (std::string(reinterpret_cast<char*>(buffer), n).rfind("HTTP/1.1 " + std::to_string(status), 0) == 0)
        ++answers;
      std::this_thread::sleep_for(every);
    }
    return Clock::now() - opened;
  };
  // One line, one answer: httplib refuses the request line at once and reads on.
  const std::string malformed = "FOO / HTTP/1.1\r\n";
  const std::string call =
      "POST /call HTTP/1.1\r\n" + host_line() + kSecretHeader + ": " + secret_ + "\r\nContent-Length: 2\r\n\r\n{}";
  int refused = 0, answered = 0;
  Clock::duration page_held{};
  std::thread page([&] { page_held = hold(call, 3s, 16s, 200, answered); });
  const auto stranger_held = hold(malformed, 1500ms, 30s, 400, refused);
  page.join();
  EXPECT_GE(refused, 2) << "the stranger's requests were answered, and the connection kept, at first";
  EXPECT_GE(stranger_held, 9s);
  EXPECT_LT(stranger_held, 10s + test::scaled(2s))
      << "held " << std::chrono::duration_cast<std::chrono::milliseconds>(stranger_held).count() << " ms";
  EXPECT_GE(page_held, 16s) << "the page's connection was cut after " << answered << " answers";
  EXPECT_GE(answered, 5);
}

// Without bounds, 400 MiB of header lines took the program from 52 MB to 678 MB, and a 200 MiB
// chunked body was kept whole before its refusal.
TEST_F(Strangers, NeitherHeaderLinesNorAChunkedBodyGrowTheMemory) {
  constexpr size_t kMiB = 1 << 20;
  const std::string lines = [] {
    std::string block;
    while (block.size() < kMiB) block += "X-Flood: " + std::string(1000, 'b') + "\r\n";
    return block;
  }();
  const std::string chunk = [] {
    std::string body(kMiB, 'c');
    return "100000\r\n" + body + "\r\n";
  }();
  struct Case {
    const char* what;
    std::string head;
    const std::string& more;
    size_t limit;
  };
  const std::vector<Case> cases = {
      {"400 MiB of header lines", "GET / HTTP/1.1\r\n" + host_line(), lines, 400 * kMiB},
      {"header lines of 1 MiB each", "GET / HTTP/1.1\r\n" + host_line() + "X-Long: ", chunk, 400 * kMiB},
      {"a 200 MiB chunked body with the secret",
       "POST /call HTTP/1.1\r\n" + host_line() + kSecretHeader + ": " + secret_ +
           "\r\nTransfer-Encoding: chunked\r\n\r\n",
       chunk, 200 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t before = resident_bytes();
    size_t sent = flood(
        c.head, [&] { return c.more; }, c.limit);
    size_t after = resident_bytes();
    EXPECT_LT(sent, 64 * kMiB) << "the server read on";
    EXPECT_LT(after, before + 32 * kMiB) << "from " << before / kMiB << " MiB to " << after / kMiB << " MiB";
    // The server is still there for the page.
    EXPECT_EQ(test::raw_request(port(), page_call()).status, 200);
  }
}

}  // namespace
}  // namespace qm
