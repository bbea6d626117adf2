// cpp-httplib as every file of the program includes it: the same settings everywhere, so that
// its inline functions are one and the same in each.
#pragma once

// poll, not select: select cannot watch a socket numbered above FD_SETSIZE.
#define CPPHTTPLIB_USE_POLL 1
// httplib's default backlog of 5 makes connections wait for a retry of their handshake while
// many others arrive at once.
#define CPPHTTPLIB_LISTEN_BACKLOG 4096
// Nothing of TLS, compression or the file system: plain HTTP on loopback only.
#undef CPPHTTPLIB_OPENSSL_SUPPORT
#undef CPPHTTPLIB_ZLIB_SUPPORT
#undef CPPHTTPLIB_BROTLI_SUPPORT

#include <httplib.h>
