#include "shells/loopback/loopback_server.h"

#include <atomic>
#include <system_error>
#include <thread>

#include "shells/loopback/bounded_server.h"
#include "mc-core/platform/random.h"
#include "mc-core/platform/sha256.h"
#include "shells/loopback/request_guard.h"

namespace qm {
namespace {

// Sent with every answer: the page is never framed, cached, sniffed as something else or
// handed a referrer, and no page of another origin keeps a handle on its window.
const httplib::Headers kEveryAnswer = {
    {"Cache-Control", "no-store"},
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
    {"Cross-Origin-Opener-Policy", "same-origin"},
    {"Cross-Origin-Resource-Policy", "same-origin"},
};

// One value of a header that may come only once; `repeated` is set when it came more often.
std::optional<std::string> single(const httplib::Request& req, const char* name, bool& repeated) {
  size_t count = req.get_header_value_count(name);
  if (count > 1) repeated = true;
  if (count != 1) return std::nullopt;
  return req.get_header_value(name);
}

RequestFacts facts_of(const httplib::Request& req) {
  RequestFacts facts;
  facts.method = req.method;
  facts.path = req.path;
  facts.host = single(req, "Host", facts.repeated_header);
  facts.origin = single(req, "Origin", facts.repeated_header);
  facts.fetch_site = single(req, "Sec-Fetch-Site", facts.repeated_header);
  facts.secret = single(req, kSecretHeader, facts.repeated_header);
  facts.nonce = single(req, kNonceHeader, facts.repeated_header);
  facts.signature = single(req, kSignatureHeader, facts.repeated_header);
  return facts;
}

void reply(httplib::Response& res, const HttpReply& r) {
  res.status = r.status;
  res.set_content(r.body, r.content_type.c_str());
}

}  // namespace

std::string proof_of_secret(std::string_view secret, std::string_view nonce) {
  return platform::hmac_sha256_hex(secret, "quillmarsh-proof:" + std::string(nonce));
}

struct LoopbackServer::Impl {
  explicit Impl(LoopbackRoutes r, std::string s)
      : server(r.max_body_bytes), routes(std::move(r)), secret(std::move(s)) {}
  BoundedServer server;
  LoopbackRoutes routes;
  std::string secret;
  uint16_t port = 0;
  std::thread listener;
  std::atomic<bool> listening_over{false};
};

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::start(LoopbackRoutes routes, std::string secret) {
  auto impl = std::make_unique<Impl>(std::move(routes), std::move(secret));
  Impl* self = impl.get();
  BoundedServer& server = impl->server;
  server.set_default_headers(kEveryAnswer);
  // No logger: addresses and headers go nowhere.

  // The guard runs before any route, before the body is even read.
  server.set_pre_routing_handler([self](const httplib::Request& req, httplib::Response& res) {
    Verdict verdict = check_request(facts_of(req), self->port, self->secret);
    auto last_answer = [&] {
      BoundedServer::close_this_connection_after_answer();
      res.set_header("Connection", "close");
      return httplib::Server::HandlerResponse::Handled;
    };
    if (verdict.admission == Admission::refused) {
      res.status = 403;
      res.set_content("refused: " + verdict.why + "\n", "text/plain; charset=utf-8");
      return last_answer();
    }
    if (verdict.admission == Admission::bridge) BoundedServer::trust_this_connection();
    // A body is refused by its stated length before any of it is read; one without a length
    // (chunked) is refused outright, as the page never sends one.
    if (req.has_header("Transfer-Encoding")) {
      res.status = 411;
      res.set_content("refused: a body must state its length\n", "text/plain; charset=utf-8");
      return last_answer();
    }
    if (req.get_header_value_count("Content-Length") > 1 ||
        req.get_header_value<uint64_t>("Content-Length") > self->routes.max_body_bytes) {
      reply(res, self->routes.too_large);
      res.status = 413;
      return last_answer();
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Every answer to a request of the page carries its proof, the refusals of the guard's later
  // steps included: the page believes nothing without one.
  server.set_post_routing_handler([self](const httplib::Request& req, httplib::Response& res) {
    RequestFacts facts = facts_of(req);
    if (!facts.repeated_header && signed_by_page(facts, self->secret))
      res.set_header(kAnswerProofHeader, answer_proof(self->secret, *facts.nonce, res.body));
  });
  server.set_error_handler(
      httplib::Server::HandlerWithResponse([self](const httplib::Request&, httplib::Response& res) {
        if (res.status != 413) return httplib::Server::HandlerResponse::Unhandled;
        reply(res, self->routes.too_large);
        res.status = 413;
        return httplib::Server::HandlerResponse::Handled;
      }));

  server.Get(kProofPath, [self](const httplib::Request& req, httplib::Response& res) {
    std::string nonce = req.get_header_value(kNonceHeader);
    bool fresh = is_page_nonce(nonce) && req.get_header_value_count(kNonceHeader) == 1;
    if (!fresh) {
      res.status = 400;
      return res.set_content("a nonce of 32 to 128 characters, once\n", "text/plain; charset=utf-8");
    }
    res.set_content(proof_of_secret(self->secret, nonce), "text/plain; charset=utf-8");
  });
  if (!self->routes.page_html.empty()) {
    server.Get("/", [self](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Security-Policy", self->routes.page_policy);
      res.set_content(self->routes.page_html, "text/html; charset=utf-8");
    });
  }
  if (self->routes.first_page) {
    server.Post("/", [self](const httplib::Request& req, httplib::Response& res) {
      // The secret comes in the body alone: a form field of the page file, never an address.
      httplib::Params fields;
      httplib::detail::parse_query_text(req.body, fields);
      const bool proved =
          fields.count(kSecretField) == 1 && same_secret(fields.find(kSecretField)->second, self->secret);
      if (!proved) {
        res.status = 403;
        res.set_content("refused: wrong secret\n", "text/plain; charset=utf-8");
        BoundedServer::close_this_connection_after_answer();
        return res.set_header("Connection", "close");
      }
      BoundedServer::trust_this_connection();
      res.set_header("Content-Security-Policy", self->routes.page_policy);
      res.set_content(self->routes.first_page(), "text/html; charset=utf-8");
    });
  }
  for (auto& [path, handler] : self->routes.posts) {
    server.Post(path, [&handler = handler](const httplib::Request& req, httplib::Response& res) {
      reply(res, handler(req.body));
    });
  }
  for (auto& [path, open] : self->routes.streams) {
    server.Get(path, [&open = open](const httplib::Request&, httplib::Response& res) {
      auto opened = open();
      if (auto* answer = std::get_if<HttpReply>(&opened)) return reply(res, *answer);
      auto stream = std::make_shared<EventStream>(std::move(std::get<EventStream>(opened)));
      // httplib may copy a response and calls the releaser from each copy: end it once.
      auto ended = std::make_shared<std::atomic<bool>>(false);
      res.set_header("X-Accel-Buffering", "no");
      res.set_chunked_content_provider(
          "text/event-stream; charset=utf-8",
          [stream](size_t, httplib::DataSink& sink) {
            std::string bytes;
            if (!stream->next(bytes)) return false;
            // An empty write would end the response as if the stream had run dry.
            return bytes.empty() || sink.write(bytes.data(), bytes.size());
          },
          [stream, ended](bool) {
            if (!ended->exchange(true)) stream->ended();
          });
    });
  }

  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return Error{"无法在 127.0.0.1 上监听"};
  impl->port = static_cast<uint16_t>(port);
  try {
    impl->listener = std::thread([self] {
      self->server.listen_after_bind();
      self->listening_over = true;
    });
  } catch (const std::system_error& e) {
    return Error{std::string("无法启动控制页服务的线程：") + e.what()};
  }
  std::unique_ptr<LoopbackServer> out(new LoopbackServer());
  out->port_ = impl->port;
  out->impl_ = std::move(impl);
  return out;
}

LoopbackServer::~LoopbackServer() {
  if (!impl_) return;
  // A stop before the listening thread got going does nothing: stop until it has ended.
  while (!impl_->listening_over) {
    impl_->server.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  impl_->listener.join();
}

Result<std::string> make_run_secret() {
  Result<std::string> bytes = platform::secure_random_bytes(32);
  if (!bytes) return bytes.error();
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : *bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

std::string page_address(uint16_t port, std::string_view secret) {
  return loopback_origin(port) + "/#" + std::string(secret);
}

}  // namespace qm
