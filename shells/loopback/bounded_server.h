// httplib's server with every connection bounded: what a request may take before a route sees
// it, how long a connection may stay without presenting the secret, and how many are open at
// once. The routes (loopback_server.cc) tell it which connections have presented the secret.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

#include "shells/loopback/httplib_setup.h"

namespace qm {

// What one request may take before anything of the program sees it. Anybody on this machine
// can connect, secret or not: each connection has a thread of its own, so a slow or huge one
// holds only itself, and these bounds end it.
//
// A connection that has not presented the secret has 10 s in all from when it opened, however
// many requests it sends (each refused one would otherwise start a fresh wait); one that has
// presented it has 10 s for each request, from when the server waits for it. Heads are bounded
// to 16 KiB and 64 lines, a body must state its length (chunked ones are refused) and is
// refused by it before it is read, and a connection serves at most 100 requests. At 256 open
// connections a new one ends the oldest that never presented the secret.
class BoundedServer : public httplib::Server {
 public:
  explicit BoundedServer(size_t max_body_bytes);
  ~BoundedServer() override;

  // For the routes: about the connection whose request the calling thread serves.
  // It presented the secret: it is never ended for a stranger, and its requests get their own
  // deadline each.
  static void trust_this_connection();
  // The answer being written is its last.
  static void close_this_connection_after_answer();

 private:
  struct OpenConnections;
  bool process_and_close_socket(socket_t sock) override;

  size_t max_body_bytes_;
  std::unique_ptr<OpenConnections> connections_;
};

}  // namespace qm
