/*
 * Turns host text into socket addresses; only a host that parses as neither an IPv4 nor an IPv6
 * literal reaches the system resolver.
 */
#include "platform/net.h"
#include "platform/backend.h"

namespace qm::platform {

// The text is a valid IPv4 literal, so the optional is dereferenced unchecked.
SocketAddress loopback_v4(uint16_t port) { return *parse_ip_text(IpFamily::v4, "127.0.0.1", port); }

std::optional<SocketAddress> parse_ip_literal(const std::string& host, uint16_t port) {
  for (IpFamily family : {IpFamily::v4, IpFamily::v6})
    if (std::optional<SocketAddress> address = parse_ip_text(family, host, port)) return address;
  return std::nullopt;
}

std::vector<SocketAddress> resolve_host(const std::string& host, uint16_t port) {
  if (host.empty()) return {};  // some resolvers take "" for this machine itself
  if (auto literal = parse_ip_literal(host, port)) return {*literal};
  return resolve_name(host, port);
}

}  // namespace qm::platform
