// Real listening sockets on the loopback range for the tests (Listener is in support.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support.h"

namespace qm::test {

// A port on 127.0.0.1 that nothing listens on (bound once, then released).
inline uint16_t closed_port() {
  Listener l;
  return l.port();
}

// `n` different ports that are free right now (bound together, then released).
inline std::vector<uint16_t> free_ports(size_t n) {
  std::vector<std::unique_ptr<Listener>> held;
  std::vector<uint16_t> ports;
  for (size_t i = 0; i < n; ++i) {
    held.push_back(std::make_unique<Listener>());
    ports.push_back(held.back()->port());
  }
  return ports;
}

}  // namespace qm::test
