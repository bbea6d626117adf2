// The loopback web server over real sockets: what it refuses before any route runs, the page
// with its headers, bodies too large, and event streams that end when their reader goes.
#include "shells/loopback/loopback_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "mc-core/platform/net.h"
#include "tests/support/raw_http.h"
#include "tests/support/support.h"
#include "shells/loopback/request_guard.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

using test::raw_request;
using test::RawAnswer;

// Drives a running loopback server with hand-written HTTP over real sockets, so repeated, missing
// or foreign headers reach it as the test spells them. SetUp builds the routes, starts a server
// for one test and keeps it. The route lambdas count into calls_, streams_ and ended_, which tell
// a test whether a request got as far as its route and whether a stream was closed. The server
// changes these counters while the test thread may be reading them, so they are atomic. Requests
// are built from the port the server reports, so none can be written before it has started.
class Server : public ::testing::Test {
 protected:
  void SetUp() override {
    LoopbackRoutes routes;
    routes.page_html = "<!doctype html><title>page</title>";
    routes.page_policy = "default-src 'none'";
    routes.first_page = [] { return std::string("<!doctype html><title>the player's page</title>"); };
    // The answer repeats the length of the body it was handed, so a test can tell that the whole
    // body arrived: the default body {} gives {"got":2}.
    routes.posts["/call"] = [this](std::string_view body) {
      ++calls_;
      return HttpReply{200, "application/json", "{\"got\":" + std::to_string(body.size()) + "}"};
    };
    // The producer always returns true, so this stream never ends by its own choice. That leaves a
    // departed reader or a stopping server as the reasons for the second callback to run, and
    // AStreamEndsWhenItsReaderGoes depends on it.
    routes.streams["/events"] = [this]() -> std::variant<EventStream, HttpReply> {
      ++streams_;
      return EventStream{[](std::string& bytes) {
                           // Paces the events to at most about fifty a second; without the pause
                           // the producer would be called again at once, as fast as the socket
                           // takes the bytes.
                           std::this_thread::sleep_for(20ms);
                           bytes = "data: tick\n\n";
                           return true;
                         },
                         [this] { ++ended_; }};
    };
    // The limit itself still fits: 1000 bytes are served and 1001 get the reply below. The number
    // is small so that the tests can cross it with short bodies.
    routes.max_body_bytes = 1000;
    routes.too_large = HttpReply{413, "application/json", "{\"ok\":false,\"error\":\"too large\"}"};
    // The routes are moved away here, so they have to be complete by now. Their lambdas hold this
    // fixture by pointer.
    auto started = LoopbackServer::start(std::move(routes), secret_);
    // A fatal failure in SetUp keeps the test body from running, so the tests may use server_
    // without a null check.
    ASSERT_TRUE(started.ok()) << started.error().message;
    server_ = std::move(*started);
  }

  uint16_t port() const { return server_->port(); }
  // The one Host value the guard takes: the literal address with the port. The name localhost
  // would be refused.
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
  std::string origin() const { return "http://" + host(); }
  // The headers argument must be empty or end in CRLF, because the fixed headers follow it
  // directly. Content-Length is counted from the body, so a test of the size limit changes only
  // the body.
  std::string call(const std::string& headers, const std::string& body = "{}") {
    return "POST /call HTTP/1.1\r\n" + headers +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }
  std::string with_secret(const std::string& secret) { return std::string(kSecretHeader) + ": " + secret + "\r\n"; }

  // 64 hexadecimal digits, the same form that make_run_secret gives.
  const std::string secret_ = std::string(32, '5') + std::string(32, 'c');
  std::atomic<int> calls_{0}, streams_{0}, ended_{0};
  // Declared last and so destroyed first: the counters and the secret are still alive while the
  // server goes down, and a stream that ends at that moment can still count into ended_.
  std::unique_ptr<LoopbackServer> server_;
};

// Sends requests that each have a reason to be refused, then one that is right in every point. The
// last shows that the counters do move, so the zeros before it mean something.
TEST_F(Server, RefusesBeforeAnyRouteRuns) {
  // Host and secret as the server wants them. The cases that add a header to this are refused for
  // that header alone.
  const std::string right = "Host: " + host() + "\r\n" + with_secret(secret_);
  struct Case {
    const char* what;
    std::string request;
  };
  // The page itself needs no secret, so its two cases here fail on the Host: one names another
  // site, the other sends none, which HTTP/1.0 permits.
  const std::vector<Case> cases = {
      {"no secret", call("Host: " + host() + "\r\n")},
      {"a wrong secret", call("Host: " + host() + "\r\n" + with_secret(std::string(64, '0')))},
      {"the secret twice", call(right + with_secret(secret_))},
      {"a foreign Host", call("Host: evil.example:" + std::to_string(port()) + "\r\n" + with_secret(secret_))},
      {"two Hosts", call(right + "Host: " + host() + "\r\n")},
      {"a foreign Origin", call(right + "Origin: http://127.0.0.1:1\r\n")},
      {"another site's fetch", call(right + "Sec-Fetch-Site: cross-site\r\n")},
      {"a preflight of another page",
       "OPTIONS /call HTTP/1.1\r\nHost: " + host() +
           "\r\nOrigin: http://evil.example\r\n"
           "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: x-quillmarsh-secret\r\n"
           "Connection: close\r\n\r\n"},
      {"the events without the secret", "GET /events HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n"},
      {"the page under a foreign name", "GET / HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n"},
      {"no Host at all (HTTP/1.0)", "GET / HTTP/1.0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    RawAnswer answer = raw_request(port(), c.request);
    EXPECT_EQ(answer.status, 403) << c.what << "\n" << answer.head;
    // A refusal must not carry a header that lets another site's script read answers or go on
    // after its preflight.
    EXPECT_EQ(answer.head.find("Access-Control-Allow"), std::string::npos) << c.what;
    EXPECT_EQ(answer.body.find(secret_), std::string::npos) << c.what;
  }
  // The status alone would not prove this: a route could have run before the refusal was written.
  EXPECT_EQ(calls_, 0) << "no refused request reached its route";
  EXPECT_EQ(streams_, 0);

  // The same call with the server's own Origin and same-origin passes, so these headers are
  // refused for their values and not for being there.
  RawAnswer good = raw_request(port(), call(right + "Origin: " + origin() + "\r\nSec-Fetch-Site: same-origin\r\n"));
  EXPECT_EQ(good.status, 200) << good.head;
  EXPECT_EQ(good.body, "{\"got\":2}");
  EXPECT_EQ(calls_, 1);
}

// The page's requests carry a nonce signed with the secret, never the secret; each answer to
// one carries the proof of its nonce and body, the guard's refusals of the body and the event
// stream's head included. Nobody else's answer carries one.
TEST_F(Server, EveryAnswerToASignedRequestCarriesItsProof) {
  // 32 hexadecimal digits, the length the guard asks of a nonce.
  const std::string nonce = std::string(16, 'e') + std::string(16, '7');
  const std::string host_line = "Host: " + host() + "\r\n";
  const std::string signed_headers = host_line + kNonceHeader + ": " + nonce + "\r\n" + kSignatureHeader + ": " +
                                     page_signature(secret_, nonce) + "\r\n";
  // Takes the 64 characters after the header's name, or an empty string if the header is missing.
  // The leading CRLF makes the name match only at the start of a header line.
  auto proof_in = [](const RawAnswer& answer) {
    const std::string name = std::string("\r\n") + kAnswerProofHeader + ": ";
    size_t at = answer.head.find(name);
    return at == std::string::npos ? std::string() : answer.head.substr(at + name.size(), 64);
  };
  struct Case {
    const char* what;
    std::string request;
    int status;
    // Whether the answer must carry a proof. The fourth case is served and still has none, because
    // it showed the secret itself and sent no nonce to bind a proof to.
    bool proved;
  };
  const std::vector<Case> cases = {
      {"a call", call(signed_headers), 200, true},
      {"a body too large", call(signed_headers, std::string(2000, ' ')), 413, true},
      {"a path with nothing", "GET /nothing HTTP/1.1\r\n" + signed_headers + "Connection: close\r\n\r\n", 404, true},
      {"a second start's call, with the secret", call(host_line + with_secret(secret_)), 200, false},
      {"a signature under another secret",
       call(host_line + kNonceHeader + ": " + nonce + "\r\n" + kSignatureHeader + ": " +
            page_signature(std::string(64, '0'), nonce) + "\r\n"),
       403, false},
  };
  for (const Case& c : cases) {
    RawAnswer answer = raw_request(port(), c.request);
    EXPECT_EQ(answer.status, c.status) << c.what << "\n" << answer.head;
    // The proof is computed again over the body as it was received, so the 413 and 404 answers are
    // held to it just like the 200. Where none is due, proof_in has to come back empty.
    EXPECT_EQ(proof_in(answer), c.proved ? answer_proof(secret_, nonce, answer.body) : "") << c.what;
  }
  // The stream's head: its proof covers the nonce alone, before any event.
  auto stream = platform::tcp_connect(platform::loopback_v4(port()), 5s);
  // The stream has no end to wait for, so the test reads it by hand. The timeouts keep a silent
  // server from hanging the test.
  ASSERT_TRUE(stream && stream->set_timeouts(5s));
  ASSERT_TRUE(stream->send_all("GET /events HTTP/1.1\r\n" + signed_headers + "\r\n"));
  std::string head;
  unsigned char buffer[4096];
  // Reads until the blank line that closes the head. A closed or failed connection gives zero or
  // less and also stops the loop; the head is then incomplete and the check below fails.
  for (long n; head.find("\r\n\r\n") == std::string::npos && (n = stream->receive_once(buffer, sizeof buffer)) > 0;)
    head.append(reinterpret_cast<char*>(buffer), n);
  // The body part of the proof is empty: the head leaves before the first event, so there is
  // nothing else to bind.
  EXPECT_NE(head.find(std::string(kAnswerProofHeader) + ": " + answer_proof(secret_, nonce, "")), std::string::npos)
      << head;
  EXPECT_EQ(head.find(secret_), std::string::npos);
}

// The page is served to a request with nothing but the right Host, since a browser that opens the
// address has no secret to send yet.
TEST_F(Server, ServesThePageWithItsGuards) {
  RawAnswer page = raw_request(port(), "GET / HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<!doctype html><title>page</title>");
  // Each header is looked for with its value, so a changed policy fails as a missing one does. The
  // policy text is the one SetUp passed in.
  for (const char* header : {"Content-Type: text/html; charset=utf-8", "Content-Security-Policy: default-src 'none'",
                             "X-Frame-Options: DENY", "Cache-Control: no-store", "Referrer-Policy: no-referrer",
                             "Cross-Origin-Opener-Policy: same-origin", "X-Content-Type-Options: nosniff"})
    EXPECT_NE(page.head.find(header), std::string::npos) << header << "\n" << page.head;
  // Another path is no page: without the secret it is refused, with it there is nothing.
  EXPECT_EQ(raw_request(port(), "GET /index.html HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n").status,
            403);
  // The same path turns from 403 to 404 once the secret is there: without it, the answer does not
  // tell whether a path exists.
  EXPECT_EQ(raw_request(port(), "GET /index.html HTTP/1.1\r\nHost: " + host() + "\r\n" + with_secret(secret_) +
                                    "Connection: close\r\n\r\n")
                .status,
            404);
}

// The page file's form posts the secret in its body; only that body gets the player's page.
TEST_F(Server, ThePlayersPageOnlyForTheSecretInTheBody) {
  // Posts to / as a form in a page opened from disk does, with the Origin null. Extra headers go
  // before the fixed ones and must end in CRLF.
  auto post = [&](const std::string& body, const std::string& headers = "") {
    return raw_request(port(), "POST / HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: null\r\n" + headers +
                                   "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  };
  const std::string field = std::string(kSecretField) + "=";
  struct Case {
    const char* what;
    RawAnswer answer;
    int status;
  };
  // The posts are sent while this list is being built, so the loop only looks at finished answers.
  // Keep the successful case first: the check of its policy header reads cases[0].
  const std::vector<Case> cases = {
      {"the secret", post(field + secret_), 200},
      {"no body", post(""), 403},
      {"a wrong secret", post(field + std::string(64, '0')), 403},
      {"the secret and another", post(field + secret_ + "&" + field + std::string(64, '0')), 403},
      {"the secret in the header alone", post("", with_secret(secret_)), 403},
      {"a field of another name", post("token=" + secret_), 403},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.answer.status, c.status) << c.what << "\n" << c.answer.head;
    const bool served = c.answer.body.find("the player's page") != std::string::npos;
    // Checked both ways: the player's page comes with 200 and with no other status.
    EXPECT_EQ(served, c.status == 200) << c.what;
    EXPECT_EQ(c.answer.body.find(secret_), std::string::npos) << c.what;
  }
  EXPECT_NE(cases[0].answer.head.find("Content-Security-Policy: default-src 'none'"), std::string::npos);
  // The secret in the address's query is no proof: a form sends its fields in the body.
  RawAnswer queried = raw_request(port(), "POST /?" + field + secret_ + " HTTP/1.1\r\nHost: " + host() +
                                              "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // Only 200 is ruled out, so the test does not settle which refusal the server picks.
  EXPECT_NE(queried.status, 200);
  // Read without the secret, the page is the plain one.
  RawAnswer plain = raw_request(port(), "GET / HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(plain.body, "<!doctype html><title>page</title>");
}

TEST_F(Server, ListensOnTheLoopbackAddressOnly) {
  auto other = platform::parse_ip_literal("127.0.0.2", port());
  ASSERT_TRUE(other);
  EXPECT_FALSE(platform::tcp_connect(*other, 1s).ok()) << "only 127.0.0.1 is listened on";
}

// Another socket that asks to share the port (as a program after the page's requests and their
// secret would) cannot bind it. Under wine 8.0 such a bind fails even with httplib's own
// options; on Windows those let it through.
TEST_F(Server, NoOtherSocketCanShareItsPort) {
  test::Listener sharer("127.0.0.1", 64, port(), true);
  EXPECT_FALSE(sharer.ok()) << "another socket took a share of port " << port();
}

// Tries both sides of the limit, 1000 and 1001 bytes, with the right Host and secret, so that size
// is all that separates the two requests.
TEST_F(Server, ABodyTooLargeIsRefusedUnread) {
  const std::string right = "Host: " + host() + "\r\n" + with_secret(secret_);
  RawAnswer fits = raw_request(port(), call(right, std::string(1000, 'x')));
  EXPECT_EQ(fits.status, 200);
  EXPECT_EQ(fits.body, "{\"got\":1000}");
  RawAnswer large = raw_request(port(), call(right, std::string(1001, 'x')));
  EXPECT_EQ(large.status, 413);
  EXPECT_EQ(large.body, "{\"ok\":false,\"error\":\"too large\"}");
  // One call for two requests: the larger one was answered without its route.
  EXPECT_EQ(calls_, 1);
}

// Reads a real stream up to its first event, drops the connection and waits for the end callback.
// The inner block matters, because leaving it destroys the socket.
TEST_F(Server, AStreamEndsWhenItsReaderGoes) {
  {
    auto stream = platform::tcp_connect(platform::loopback_v4(port()), 2s);
    ASSERT_TRUE(stream.ok());
    ASSERT_TRUE(stream->set_timeouts(5s));
    ASSERT_TRUE(stream->send_all("GET /events HTTP/1.1\r\nHost: " + host() + "\r\n" + with_secret(secret_) + "\r\n"));
    std::string got;
    unsigned char buffer[4096];
    // An event may arrive in pieces or together with the head, so the bytes are gathered until a
    // whole tick is found. The head comes first and is then complete in got, ready for the checks
    // below.
    while (got.find("data: tick") == std::string::npos) {
      long n = stream->receive_once(buffer, sizeof buffer);
      ASSERT_GT(n, 0) << got;
      got.append(reinterpret_cast<char*>(buffer), n);
    }
    EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos) << got;
    EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos) << got;
    EXPECT_EQ(streams_, 1);
    // The stream must still be open here; otherwise the count after the block would not show that
    // the reader's leaving ended it.
    EXPECT_EQ(ended_, 0);
  }  // the reader goes
  // The server can notice the loss only when it next writes or looks at the socket, so the test
  // polls up to a deadline instead of expecting the end at once.
  auto deadline = std::chrono::steady_clock::now() + test::scaled(5s);
  while (ended_ == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // Exactly one: the end callback must not run twice for one stream.
  EXPECT_EQ(ended_, 1) << "the stream noticed that its reader had gone";
}

// Needs no server. Two secrets are made in a row to show that the second is not a repeat of the
// first.
TEST(RunSecret, IsFreshAndLongEnough) {
  Result<std::string> a = make_run_secret(), b = make_run_secret();
  ASSERT_TRUE(a.ok() && b.ok());
  // Each hexadecimal digit carries 4 bits, and 64 times 4 is 256.
  EXPECT_EQ(a->size(), 64u) << "256 bits in hexadecimal";
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
  // The secret stands after the #, a part of the address that browsers keep to themselves and do
  // not send with the request.
  EXPECT_EQ(page_address(40123, *a), "http://127.0.0.1:40123/#" + *a);
}

}  // namespace
}  // namespace qm
