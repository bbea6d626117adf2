#include "mc-core/platform/net.h"
#include "mc-core/platform/backend.h"

#include <algorithm>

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

namespace {

bool private_v4(const unsigned char* a) {
  return a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168) ||
         (a[0] == 169 && a[1] == 254) ||          // link-local
         (a[0] == 100 && (a[1] & 0xC0) == 64) ||  // carrier-grade NAT
         a[0] == 0;
}

}  // namespace

ConnectFailure connect_failure(const Error& error) {
  if (error.code == std::errc::connection_refused) return ConnectFailure::refused;
  if (error.code == std::errc::timed_out) return ConnectFailure::timed_out;
  for (std::errc no_way : {std::errc::network_unreachable, std::errc::host_unreachable,
                           std::errc::address_family_not_supported, std::errc::address_not_available})
    if (error.code == no_way) return ConnectFailure::unreachable;
  return ConnectFailure::other;
}

AddressScope address_scope(const SocketAddress& address) {
  std::vector<unsigned char> a = address_bytes(address);
  if (a.size() == 4) {
    if (a[0] == 127) return AddressScope::loopback;
    return private_v4(a.data()) ? AddressScope::private_network : AddressScope::public_network;
  }
  if (a.size() != 16) return AddressScope::public_network;
  static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::equal(a.begin(), a.end(), kLoopback)) return AddressScope::loopback;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::equal(a.begin(), a.begin() + 12, kMapped)) {  // an IPv4 address in IPv6 form
    if (a[12] == 127) return AddressScope::loopback;
    return private_v4(a.data() + 12) ? AddressScope::private_network : AddressScope::public_network;
  }
  const bool unique_local = (a[0] & 0xFE) == 0xFC, link_local = a[0] == 0xFE && (a[1] & 0xC0) == 0x80;
  const bool unspecified = std::all_of(a.begin(), a.end(), [](unsigned char b) { return b == 0; });
  return unique_local || link_local || unspecified ? AddressScope::private_network : AddressScope::public_network;
}

}  // namespace qm::platform
