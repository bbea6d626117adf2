// A small HTTP/1.1 server on 127.0.0.1 for the tests, over the test Listener and the platform's
// TcpStream so that it runs wherever they do: fixed answers by path (or a row of them, one per
// request), byte ranges, slow, stalling and dropped bodies, and a record of every request it
// received. It listens on a port the system picks (port()).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/support.h"

namespace qm::test {

struct HttpAnswer {
  int status = 200;
  std::string body;
  std::string location;          // a redirect target, sent as Location
  int delay_ms = 0;              // before the answer's head
  bool stall_body = false;       // head and half the body, then silence
  size_t piece = 0;              // the body in pieces of this many bytes (0: all at once) ...
  int piece_gap_ms = 0;          // ... with this pause after each
  bool no_length = false;        // no Content-Length: the body ends when the connection closes
  bool cut_body = false;         // head and half the body, then the connection closes
  std::optional<size_t> cut_at;  // where stall_body and cut_body stop, instead of half-way
  std::string etag;              // sent as ETag when not empty
  // "Range: bytes=N-" gets a 206 with the body from N on, unless an If-Range names another
  // ETag; a range past the end gets a 416.
  bool ranges = false;
};

struct HttpRequest {
  std::string method, path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class HttpServer {
 public:
  HttpServer() : thread_([this] { serve(); }) {}
  ~HttpServer() {
    stop_ = true;
    thread_.join();
    for (auto& t : workers_) t.join();
  }
  uint16_t port() const { return listener_.port(); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }

  void answer(const std::string& path, HttpAnswer a) { answer_in_turn(path, {std::move(a)}); }
  // The n-th request for `path` gets the n-th answer, and every one after the last the last.
  void answer_in_turn(const std::string& path, std::vector<HttpAnswer> in_turn) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(in_turn);
    asked_[path] = 0;
  }
  std::vector<HttpRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_)
      if (auto stream = listener_.accept_within(std::chrono::milliseconds(20)))
        workers_.emplace_back([this, s = std::make_shared<platform::TcpStream>(std::move(*stream))] { handle(*s); });
  }

  // One read, or false when the peer is gone or the server stops.
  bool read_more(platform::TcpStream& stream, std::string& data) {
    unsigned char buffer[65536];
    for (;;) {
      long n = stream.receive_once(buffer, sizeof buffer);
      if (n > 0) {
        data.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
        return true;
      }
      if (n == 0 || stop_) return false;  // n < 0: the short receive time-out, try again
    }
  }

  void handle(platform::TcpStream& stream) {
    stream.set_timeouts(std::chrono::milliseconds(200));
    std::string data;
    size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos)
      if (!read_more(stream, data)) return;
    HttpRequest req;
    std::string head = data.substr(0, head_end);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    req.method = first.substr(0, first.find(' '));
    req.path = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    for (size_t at = line_end + 2; line_end != std::string::npos && at < head.size();) {
      size_t end = head.find("\r\n", at);
      if (end == std::string::npos) end = head.size();
      std::string line = head.substr(at, end - at);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t value = line.find_first_not_of(' ', colon + 1);
        req.headers[name] = value == std::string::npos ? "" : line.substr(value);
      }
      at = end + 2;
    }
    size_t length = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
    req.body = data.substr(head_end + 4);
    while (req.body.size() < length && read_more(stream, req.body)) {
    }
    HttpAnswer a;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(req);
      const std::string path = req.path.substr(0, req.path.find('?'));
      auto it = answers_.find(path);
      if (it != answers_.end() && !it->second.empty())
        a = it->second[std::min(asked_[path]++, it->second.size() - 1)];
      else
        a.status = 404, a.body = "not found";
    }
    std::string content_range;
    if (a.ranges && req.headers.count("range") && req.headers["range"].starts_with("bytes=") &&
        (!req.headers.count("if-range") || req.headers["if-range"] == a.etag)) {
      const std::string bytes = req.headers["range"].substr(6);
      const size_t from = std::stoul(bytes.substr(0, bytes.find('-')));
      if (from >= a.body.size()) {
        content_range = "bytes */" + std::to_string(a.body.size());
        a.status = 416, a.body.clear();
      } else {
        content_range = "bytes " + std::to_string(from) + "-" + std::to_string(a.body.size() - 1) + "/" +
                        std::to_string(a.body.size());
        a.status = 206, a.body = a.body.substr(from);
      }
    }
    for (int waited = 0; waited < a.delay_ms && !stop_; waited += 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + " X\r\n";
    if (!a.no_length) out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
    out += "Connection: close\r\n";
    if (!a.location.empty()) out += "Location: " + a.location + "\r\n";
    if (!a.etag.empty()) out += "ETag: " + a.etag + "\r\n";
    if (!content_range.empty()) out += "Content-Range: " + content_range + "\r\n";
    out += "\r\n";
    const size_t head_size = out.size();
    out += a.stall_body || a.cut_body ? a.body.substr(0, a.cut_at.value_or(a.body.size() / 2)) : a.body;
    stream.set_timeouts(std::chrono::seconds(60));  // a large body to a slow reader
    if (a.piece == 0) {
      stream.send_all(out);
    } else {
      // The head at once, then the body a piece at a time with a pause after each.
      (void)stream.send_all(std::string_view(out).substr(0, head_size));
      for (size_t sent = head_size; sent < out.size() && !stop_; sent += a.piece) {
        if (!stream.send_all(std::string_view(out).substr(sent, a.piece))) break;
        for (int waited = 0; waited < a.piece_gap_ms && !stop_; waited += 10)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    while (a.stall_body && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  Listener listener_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<std::string, std::vector<HttpAnswer>> answers_;
  std::map<std::string, size_t> asked_;
  std::vector<HttpRequest> requests_;
  std::vector<std::thread> workers_;
  std::thread thread_;  // last: it starts serving once everything above exists
};

}  // namespace qm::test
