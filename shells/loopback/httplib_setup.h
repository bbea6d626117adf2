// cpp-httplib as every file of the program includes it: the same settings everywhere, so that
// its inline functions are one and the same in each.
#pragma once

// poll, not select: select cannot watch a socket numbered above FD_SETSIZE.
#define CPPHTTPLIB_USE_POLL 1
// Connections the system completes before the listener takes them. When the queue is full, a
// new one's handshake is dropped and tried again only after 1 s, then 3 s: strangers that
// connect again and again kept a backlog of 128 full, and the page's calls waited that long.
// Linux takes at most net.core.somaxconn (4096 by default), Windows what it deems reasonable.
#define CPPHTTPLIB_LISTEN_BACKLOG 4096
// Nothing of TLS, compression or the file system: plain HTTP on loopback only.
#undef CPPHTTPLIB_OPENSSL_SUPPORT
#undef CPPHTTPLIB_ZLIB_SUPPORT
#undef CPPHTTPLIB_BROTLI_SUPPORT

#include <httplib.h>
