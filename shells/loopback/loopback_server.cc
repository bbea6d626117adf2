#include "loopback_server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "httplib_setup.h"
#include "platform/net.h"
#include "platform/random.h"
#include "platform/sha256.h"
#include "platform/thread.h"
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

// What one request may take before anything of the program sees it. Anybody on this machine
// can connect, secret or not: each connection has a thread of its own, so a slow or huge one
// holds only itself, and these bounds end it. What a stranger can still take is processor time,
// so its short connections are cheap: a thread kept from an earlier connection, a head read
// with little work per byte. The page's own requests are a few hundred bytes that come at once.
using Clock = std::chrono::steady_clock;
// From when the server waits for a request (a new connection, or the end of the last answer
// on a kept one) until its head and body are whole.
constexpr auto kRequestDeadline = std::chrono::seconds(10);
constexpr size_t kMaxHeadBytes = 16 * 1024;  // the request line and every header line
constexpr size_t kMaxHeadLines = 64;
// Connections open at once; at the cap a new one ends the oldest that has not yet presented
// the secret (the page's own, which have, are never ended for a stranger).
constexpr size_t kMaxConnections = 256;
constexpr size_t kMaxRequestsPerConnection = 100;
constexpr auto kWriteTimeout = std::chrono::seconds(5);
// A wait in slices this long notices that the server is stopping.
constexpr auto kWaitSlice = std::chrono::milliseconds(100);

struct Connection {
  socket_t sock;
  Clock::time_point opened = Clock::now();
  bool trusted = false;      // presented the secret once
  bool close_after = false;  // the answer being written is its last
  bool ended = false;        // ended by the cap: its socket is shut down
};

// The connection whose request the current thread serves, for the routing hooks.
thread_local Connection* t_connection = nullptr;
// Set while a connection is refused on the listener's own thread (no thread could be started).
thread_local bool t_refuse_connection = false;

class OpenConnections {
 public:
  // False when the cap is reached and none can be ended for `c`.
  bool enter(Connection& c) {
    std::lock_guard lock(mutex_);
    if (open_.size() >= kMaxConnections) {
      Connection* oldest = nullptr;
      for (Connection* o : open_)
        if (!o->trusted && !o->ended && (!oldest || o->opened < oldest->opened)) oldest = o;
      if (!oldest) return false;
      // Its own thread notices at its next read or write, then leaves.
      oldest->ended = true;
      httplib::detail::shutdown_socket(oldest->sock);
      open_.remove(oldest);
    }
    open_.push_back(&c);
    return true;
  }
  // Before the socket is closed: until then an eviction may still shut it down.
  void leave(Connection& c) {
    std::lock_guard lock(mutex_);
    open_.remove(&c);
  }

 private:
  std::mutex mutex_;
  std::list<Connection*> open_;
};

// The connection's socket as httplib reads and writes it, with the bounds above on what a
// request may take. httplib reads a request's head a byte at a time through `read`.
class BoundedStream : public httplib::Stream {
 public:
  BoundedStream(socket_t sock, const std::atomic<socket_t>& listener, size_t max_body)
      : sock_(sock), listener_(listener), max_body_(max_body) {}

  void next_request() {
    deadline_ = Clock::now() + kRequestDeadline;
    in_head_ = true;
    head_bytes_ = head_lines_ = body_bytes_ = 0;
    tail_ = 0;
  }

  bool is_readable() const override { return offset_ < filled_ || wait(true, deadline_); }
  bool is_writable() const override {
    return wait(false, Clock::now() + kWriteTimeout) && httplib::detail::is_socket_alive(sock_);
  }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (offset_ == filled_) {
      if (!wait(true, deadline_)) return -1;
      ssize_t n = httplib::detail::read_socket(sock_, buffer_, sizeof buffer_, CPPHTTPLIB_RECV_FLAGS);
      if (n <= 0) return n;
      offset_ = 0;
      filled_ = static_cast<size_t>(n);
    }
    if (in_head_) {
      // One byte at a time, as httplib asks for the head (a stranger's flood of header lines
      // passes here byte by byte: the less done per byte, the less it takes from the page),
      // counting the head's bytes and lines and watching for its blank line.
      char c = buffer_[offset_];
      if (++head_bytes_ > kMaxHeadBytes || (c == '\n' && ++head_lines_ > kMaxHeadLines)) return -1;
      tail_ = tail_ << 8 | static_cast<unsigned char>(c);
      in_head_ = tail_ != 0x0D0A0D0A;
      *ptr = c;
      ++offset_;
      return 1;
    }
    size_t n = std::min(size, filled_ - offset_);
    if ((body_bytes_ += n) > max_body_) return -1;  // a body beyond its bound, however it is framed
    std::memcpy(ptr, buffer_ + offset_, n);
    offset_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    return httplib::detail::send_socket(sock_, ptr, size, CPPHTTPLIB_SEND_FLAGS);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    httplib::detail::get_remote_ip_and_port(sock_, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    httplib::detail::get_local_ip_and_port(sock_, ip, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  // Waits for the socket in slices until `until`; false at the deadline, on an error, or once
  // the server is stopping.
  bool wait(bool for_reading, Clock::time_point until) const {
    for (;;) {
      if (listener_ == INVALID_SOCKET) return false;
      auto left = until - Clock::now();
      if (left <= Clock::duration::zero()) return false;
      auto slice = std::chrono::duration_cast<std::chrono::microseconds>(std::min<Clock::duration>(left, kWaitSlice));
      time_t sec = static_cast<time_t>(slice.count() / 1000000), usec = static_cast<time_t>(slice.count() % 1000000);
      ssize_t ready = for_reading ? httplib::detail::select_read(sock_, sec, usec)
                                  : httplib::detail::select_write(sock_, sec, usec);
      if (ready < 0) return false;
      if (ready > 0) return true;
    }
  }

  socket_t sock_;
  const std::atomic<socket_t>& listener_;
  size_t max_body_;
  Clock::time_point deadline_ = Clock::now() + kRequestDeadline;
  bool in_head_ = true;
  size_t head_bytes_ = 0, head_lines_ = 0, body_bytes_ = 0;
  uint32_t tail_ = 0;           // the last four bytes of the head, to find its blank line
  char buffer_[kMaxHeadBytes];  // a whole head in one read from the socket
  size_t offset_ = 0, filled_ = 0;
};

// One thread per connection, up to the cap of OpenConnections: a connection that waits holds
// no other's turn. A thread whose connection has ended waits a while for the next one: starting
// a thread costs more than all the rest of a stranger's short connection, and strangers that
// connect again and again would otherwise keep the processor from the page's own requests. A
// connection is handed only to a thread that is free, never queued behind a busy one. When no
// thread can be started, the connection is refused on the listener's thread.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(mutex_);
    handed_.push_back(std::move(fn));
    if (handed_.size() <= waiting_ + starting_) return ready_.notify_one();
    try {
      platform::start_detached_thread([this] { serve(); });
      ++starting_;
      ++threads_;
    } catch (const std::system_error&) {
      // No other thread is free to take it (the check above), so it is still the last one.
      auto refused = std::move(handed_.back());
      handed_.pop_back();
      lock.unlock();
      t_refuse_connection = true;
      refused();
      t_refuse_connection = false;
    }
  }
  void shutdown() override {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    ready_.notify_all();
    idle_.wait(lock, [this] { return threads_ == 0; });
  }

 private:
  // How long a free thread waits for another connection before it ends.
  static constexpr auto kKeepFree = std::chrono::seconds(30);

  void serve() {
    std::unique_lock lock(mutex_);
    --starting_;
    while (!handed_.empty()) {
      auto task = std::move(handed_.front());
      handed_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // the connection's state goes before the thread waits
      lock.lock();
      ++waiting_;
      ready_.wait_for(lock, kKeepFree, [this] { return !handed_.empty() || stopping_; });
      --waiting_;
    }
    if (--threads_ == 0) idle_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable ready_, idle_;
  std::deque<std::function<void()>> handed_;  // connections not yet taken by a free thread
  size_t waiting_ = 0;                        // free threads waiting for a connection
  size_t starting_ = 0;                       // threads started that have not yet taken one
  size_t threads_ = 0;
  bool stopping_ = false;
};

// httplib's server with its reading of each connection replaced by BoundedStream's. httplib
// 0.11.4 (Debian 12, and the newest in this machine's package sources) bounds only a single
// header line and the request line, times out each read rather than the request, reads a
// chunked body without bound and serves from a fixed pool with an unbounded queue: its own
// process_and_close_socket is the one piece it lets a subclass replace, and process_request
// the piece it lets it call.
class BoundedServer : public httplib::Server {
 public:
  size_t max_body_bytes = 1 << 20;

 private:
  bool process_and_close_socket(socket_t sock) override {
    Connection connection{sock};
    bool admitted = !t_refuse_connection && connections_.enter(connection);
    bool ok = admitted;
    if (admitted) {
      t_connection = &connection;
      BoundedStream stream(sock, svr_sock_, max_body_bytes);
      for (size_t served = 0; served < kMaxRequestsPerConnection && ok; ++served) {
        stream.next_request();
        bool last = served + 1 == kMaxRequestsPerConnection || svr_sock_ == INVALID_SOCKET;
        bool closed = false;
        ok = process_request(stream, last, closed, nullptr);
        if (closed || connection.close_after || connection.ended) break;
      }
      t_connection = nullptr;
      connections_.leave(connection);
    }
    httplib::detail::shutdown_socket(sock);
    httplib::detail::close_socket(sock);
    return ok;
  }

  OpenConnections connections_;
};

// The answer to a second start's challenge: HMAC-SHA-256 (RFC 2104) keyed with the secret.
std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  constexpr size_t kBlock = 64;
  std::string k(key);
  if (k.size() > kBlock) {
    platform::Sha256Digest d = platform::sha256(k);
    k.assign(reinterpret_cast<const char*>(d.data()), d.size());
  }
  k.resize(kBlock, '\0');
  std::string inner = k, outer = k;
  for (size_t i = 0; i < kBlock; ++i) {
    inner[i] = static_cast<char>(inner[i] ^ 0x36);
    outer[i] = static_cast<char>(outer[i] ^ 0x5c);
  }
  platform::Sha256Digest in = platform::sha256(inner + std::string(message));
  platform::Sha256Digest out =
      platform::sha256(outer + std::string(reinterpret_cast<const char*>(in.data()), in.size()));
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : out) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

}  // namespace

std::string proof_of_secret(std::string_view secret, std::string_view nonce) {
  return hmac_sha256_hex(secret, "quillmarsh-proof:" + std::string(nonce));
}

struct LoopbackServer::Impl {
  BoundedServer server;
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
  BoundedServer& server = impl->server;
  server.new_task_queue = [] { return new ThreadPerConnection(); };
  server.max_body_bytes = impl->routes.max_body_bytes;
  server.set_default_headers(kEveryAnswer);
  server.set_payload_max_length(impl->routes.max_body_bytes);
  // httplib's own options let another socket share the port (SO_REUSEPORT on Linux; on Windows
  // SO_REUSEADDR, as its SO_EXCLUSIVEADDRUSE after it fails), and with it the page's requests
  // and their secret: the port is this server's alone.
  server.set_socket_options(
      [](auto sock) { (void)platform::keep_port_to_itself(static_cast<platform::NativeHandle>(sock)); });
  // On Windows httplib's listener looks up from its socket every 10 ms by default even when
  // nobody calls (under wine its thread woke 250 to 500 times a second, about 1 % of a core,
  // and as much again in the wine server); elsewhere it waits in accept. Once a minute is
  // plenty: a stop closes the socket, which ends the wait at once.
  server.set_idle_interval(kListenerIdle);
  // No logger: addresses and headers go nowhere.

  // The guard runs before any route, before the body is even read.
  server.set_pre_routing_handler([self](const httplib::Request& req, httplib::Response& res) {
    Verdict verdict = check_request(facts_of(req), self->port, self->secret);
    auto last_answer = [&] {
      if (t_connection) t_connection->close_after = true;
      res.set_header("Connection", "close");
      return httplib::Server::HandlerResponse::Handled;
    };
    if (verdict.admission == Admission::refused) {
      res.status = 403;
      res.set_content("refused: " + verdict.why + "\n", "text/plain; charset=utf-8");
      return last_answer();
    }
    if (verdict.admission == Admission::bridge && t_connection) t_connection->trusted = true;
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
  server.set_error_handler(
      httplib::Server::HandlerWithResponse([self](const httplib::Request&, httplib::Response& res) {
        if (res.status != 413) return httplib::Server::HandlerResponse::Unhandled;
        reply(res, self->routes.too_large);
        res.status = 413;
        return httplib::Server::HandlerResponse::Handled;
      }));

  server.Get(kProofPath, [self](const httplib::Request& req, httplib::Response& res) {
    std::string nonce = req.get_header_value(kNonceHeader);
    bool fresh = nonce.size() >= 32 && nonce.size() <= 128 && req.get_header_value_count(kNonceHeader) == 1;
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
        if (t_connection) t_connection->close_after = true;
        return res.set_header("Connection", "close");
      }
      if (t_connection) t_connection->trusted = true;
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
