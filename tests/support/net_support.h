// Real sockets on the loopback range for the tests (Listener and HeldPort are in support.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace qm::test {

// A port on 127.0.0.1 that nothing listens on, for the life of the object: it is bound without
// SO_REUSEADDR and never listens, so a connection to it is refused and nobody can listen there.
class ClosedPort {
 public:
  uint16_t port() const { return bound_.port(); }
  operator uint16_t() const { return bound_.port(); }

 private:
  Listener bound_{"127.0.0.1", -1};
};

// `n` different ports held for peer programs (see HeldPort), for the life of the result.
inline std::vector<HeldPort> held_ports(size_t n) {
  std::vector<HeldPort> held(n);
  return held;
}

}  // namespace qm::test
