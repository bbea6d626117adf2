// HTTP requests written out by hand over a real socket: what a page or a program of another
// site could send, byte for byte, and the answer read to its end.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "mc-core/platform/net.h"

namespace qm::test {

struct RawAnswer {
  int status = 0;
  std::string head, body;
};

// Sends `request` as written (it asks to close the connection) and reads the answer to its end,
// waiting at most `wait` for the connection and for each read.
inline RawAnswer raw_request(uint16_t port, const std::string& request,
                             std::chrono::milliseconds wait = std::chrono::seconds(5)) {
  RawAnswer out;
  auto stream = platform::tcp_connect(platform::loopback_v4(port), wait);
  if (!stream || !stream->set_timeouts(wait) || !stream->send_all(request)) return out;
  std::string all;
  unsigned char buffer[65536];
  for (long n; (n = stream->receive_once(buffer, sizeof buffer)) > 0;) all.append(reinterpret_cast<char*>(buffer), n);
  size_t end = all.find("\r\n\r\n");
  if (all.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return out;
  out.status = std::stoi(all.substr(9, 3));
  out.head = all.substr(0, end);
  out.body = all.substr(end + 4);
  return out;
}

}  // namespace qm::test
