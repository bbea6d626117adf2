#include "loopback_server.h"

#include <atomic>
#include <system_error>
#include <thread>

#include "httplib_setup.h"
#include "platform/net.h"
#include "platform/random.h"
#include "request_guard.h"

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
  return facts;
}

void reply(httplib::Response& res, const HttpReply& r) {
  res.status = r.status;
  res.set_content(r.body, r.content_type.c_str());
}

// How often the listener wakes while no connection comes (see set_idle_interval below).
constexpr auto kListenerIdle = std::chrono::seconds(60);

}  // namespace

struct LoopbackServer::Impl {
  httplib::Server server;
  LoopbackRoutes routes;
  std::string secret;
  uint16_t port = 0;
  std::thread listener;
  std::atomic<bool> listening_over{false};
};

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::start(LoopbackRoutes routes, std::string secret) {
  auto impl = std::make_unique<Impl>();
  impl->routes = std::move(routes);
  impl->secret = std::move(secret);
  Impl* self = impl.get();
  httplib::Server& server = impl->server;
  server.new_task_queue = [workers = impl->routes.workers] { return new httplib::ThreadPool(workers); };
  server.set_default_headers(kEveryAnswer);
  server.set_payload_max_length(impl->routes.max_body_bytes);
  // httplib's own options let another socket share the port (SO_REUSEPORT on Linux; on Windows
  // SO_REUSEADDR, as its SO_EXCLUSIVEADDRUSE after it fails), and with it the page's requests
  // and their secret: the port is this server's alone.
  server.set_socket_options([](auto sock) {
    (void)platform::keep_port_to_itself(static_cast<platform::NativeHandle>(sock));
  });
  // On Windows httplib's listener looks up from its socket every 10 ms by default even when
  // nobody calls (under wine its thread woke 250 to 500 times a second, about 1 % of a core,
  // and as much again in the wine server); elsewhere it waits in accept. Once a minute is
  // plenty: a stop closes the socket, which ends the wait at once.
  server.set_idle_interval(kListenerIdle);
  // No logger: addresses and headers go nowhere.

  // The guard runs before any route, before the body is even read.
  server.set_pre_routing_handler([self](const httplib::Request& req, httplib::Response& res) {
    Verdict verdict = check_request(facts_of(req), self->port, self->secret);
    if (verdict.admission != Admission::refused) return httplib::Server::HandlerResponse::Unhandled;
    res.status = 403;
    res.set_header("Connection", "close");
    res.set_content("refused: " + verdict.why + "\n", "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  });
  server.set_error_handler(httplib::Server::HandlerWithResponse(
      [self](const httplib::Request&, httplib::Response& res) {
        if (res.status != 413) return httplib::Server::HandlerResponse::Unhandled;
        reply(res, self->routes.too_large);
        res.status = 413;
        return httplib::Server::HandlerResponse::Handled;
      }));

  if (!self->routes.page_html.empty()) {
    server.Get("/", [self](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Security-Policy", self->routes.page_policy);
      res.set_content(self->routes.page_html, "text/html; charset=utf-8");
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
  if (port <= 0) return Error{"could not listen on 127.0.0.1"};
  impl->port = static_cast<uint16_t>(port);
  try {
    impl->listener = std::thread([self] {
      self->server.listen_after_bind();
      self->listening_over = true;
    });
  } catch (const std::system_error& e) {
    return Error{std::string("could not start the web server's thread: ") + e.what()};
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
