#include "shells/loopback/bounded_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <system_error>

#include "mc-core/platform/net.h"
#include "mc-core/platform/thread.h"

namespace qm {
namespace {

// How often the listener wakes while no connection comes (see set_idle_interval below).
constexpr auto kListenerIdle = std::chrono::seconds(60);

// What a stranger can still take is processor time, so its short connections are cheap: a
// thread kept from an earlier connection, a head read with little work per byte. The page's own
// requests are a few hundred bytes that come at once.
using Clock = std::chrono::steady_clock;
// A connection that has presented the secret: from when the server waits for a request (the
// end of the last answer) until its head and body are whole. One that has not: from when it
// opened until it has presented it.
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

}  // namespace

struct BoundedServer::OpenConnections {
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

  std::mutex mutex_;
  std::list<Connection*> open_;
};

namespace {

// The connection's socket as httplib reads and writes it, with the bounds above on what a
// request may take. httplib reads a request's head a byte at a time through `read`.
class BoundedStream : public httplib::Stream {
 public:
  BoundedStream(socket_t sock, const std::atomic<socket_t>& listener, size_t max_body)
      : sock_(sock), listener_(listener), max_body_(max_body) {}

  // A connection that has not yet presented the secret keeps the deadline it opened with.
  void next_request(const Connection& connection) {
    deadline_ = (connection.trusted ? Clock::now() : connection.opened) + kRequestDeadline;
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
  Clock::time_point deadline_;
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

}  // namespace

// httplib 0.11.4 (Debian 12, and the newest in this machine's package sources) bounds only a
// single header line and the request line, times out each read rather than the request, reads
// a chunked body without bound and serves from a fixed pool with an unbounded queue: its own
// process_and_close_socket is the one piece it lets a subclass replace, and process_request
// the piece it lets it call. Here each connection is read through BoundedStream.
BoundedServer::BoundedServer(size_t max_body_bytes)
    : max_body_bytes_(max_body_bytes), connections_(std::make_unique<OpenConnections>()) {
  new_task_queue = [] { return new ThreadPerConnection(); };
  set_payload_max_length(max_body_bytes);
  // httplib's own options let another socket share the port (SO_REUSEPORT on Linux; on Windows
  // SO_REUSEADDR, as its SO_EXCLUSIVEADDRUSE after it fails), and with it the page's requests:
  // the port is this server's alone.
  set_socket_options([](auto sock) { (void)platform::keep_port_to_itself(static_cast<platform::NativeHandle>(sock)); });
  // On Windows httplib's listener looks up from its socket every 10 ms by default even when
  // nobody calls (under wine its thread woke 250 to 500 times a second, about 1 % of a core,
  // and as much again in the wine server); elsewhere it waits in accept. Once a minute is
  // plenty: a stop closes the socket, which ends the wait at once.
  set_idle_interval(kListenerIdle);
}

BoundedServer::~BoundedServer() = default;

void BoundedServer::trust_this_connection() {
  if (t_connection) t_connection->trusted = true;
}

void BoundedServer::close_this_connection_after_answer() {
  if (t_connection) t_connection->close_after = true;
}

bool BoundedServer::process_and_close_socket(socket_t sock) {
  Connection connection{sock};
  bool admitted = !t_refuse_connection && connections_->enter(connection);
  bool ok = admitted;
  if (admitted) {
    t_connection = &connection;
    BoundedStream stream(sock, svr_sock_, max_body_bytes_);
    for (size_t served = 0; served < kMaxRequestsPerConnection && ok; ++served) {
      stream.next_request(connection);
      bool last = served + 1 == kMaxRequestsPerConnection || svr_sock_ == INVALID_SOCKET;
      bool closed = false;
      ok = process_request(stream, last, closed, nullptr);
      if (closed || connection.close_after || connection.ended) break;
    }
    t_connection = nullptr;
    connections_->leave(connection);
  }
  httplib::detail::shutdown_socket(sock);
  httplib::detail::close_socket(sock);
  return ok;
}

}  // namespace qm
