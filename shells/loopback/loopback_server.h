// The program's small web server on 127.0.0.1: the page for the browser, the bridge's calls
// and event streams, and the door a second start knocks on. Every request passes the guard of
// request_guard.h before anything else sees it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "mc-core/base/result.h"

namespace qm {

struct HttpReply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
};

// An open stream of server-sent events. `next` runs on the stream's own worker again and
// again: it may wait a while, then sets the bytes to send and returns true, or returns false
// to end the stream. `ended` runs once when the stream is over for any reason (the page went
// away, `next` ended it, a write failed).
struct EventStream {
  std::function<bool(std::string& bytes)> next;
  std::function<void()> ended;
};

struct LoopbackRoutes {
  // GET / serves this page when it is not empty, with this Content-Security-Policy.
  std::string page_html;
  std::string page_policy;
  // POST / whose form body holds the secret (kSecretField of request_guard.h) is answered with
  // this page, with the same policy: the page as the player's own browser gets it from the page
  // file, with what only the player may see. Any other POST of / is refused.
  std::function<std::string()> first_page;
  // POST PATH: the request body in, the reply out. Called on a worker of the server.
  std::map<std::string, std::function<HttpReply(std::string_view body)>, std::less<>> posts;
  // GET PATH: opens an event stream, or answers with the reply (for example "busy").
  std::map<std::string, std::function<std::variant<EventStream, HttpReply>()>, std::less<>> streams;
  // The largest request body read; a larger one is answered with this status-413 reply.
  size_t max_body_bytes = 1 << 20;
  HttpReply too_large;
};

class LoopbackServer {
 public:
  // Binds 127.0.0.1 on a port the system picks and serves `routes` on threads of its own from
  // then on, one per connection. Requests must present `secret` (see check_request). Anybody
  // may connect, so what a request may take before a route sees it is bounded (bounded_server.h:
  // a connection that has not presented the secret within 10 s in all is closed). GET
  // kProofPath answers a second start's challenge. The server runs until the process ends.
  static Result<std::unique_ptr<LoopbackServer>> start(LoopbackRoutes routes, std::string secret);
  ~LoopbackServer();

  uint16_t port() const { return port_; }

 private:
  struct Impl;
  LoopbackServer() = default;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

// The answer to a second start's challenge `nonce`: HMAC-SHA-256 of it keyed with the secret,
// in hexadecimal. It shows the secret is known without giving it away.
std::string proof_of_secret(std::string_view secret, std::string_view nonce);

// A fresh secret for one run: 256 bits from the system's generator, in hexadecimal.
Result<std::string> make_run_secret();

// The page's address for the browser: the secret rides in the fragment, which browsers never
// send in a request.
std::string page_address(uint16_t port, std::string_view secret);

}  // namespace qm
