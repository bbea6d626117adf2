/*
 * Tries the operator's server address by address and words the finding for the page. Separately,
 * round-trip samples build up a smoothed time and its variation, from which the waits on that link
 * are computed. The caller owns that record, and nothing here locks it.
 */
#include "app/heal.h"

#include <algorithm>
#include <cmath>

#include "mc-core/platform/net.h"

namespace qm {

using std::chrono::milliseconds;

OperatorReach reach_operator(const std::string& host, uint16_t port, milliseconds timeout) {
  const std::vector<platform::SocketAddress> addresses = platform::resolve_host(host, port);
  if (addresses.empty()) return OperatorReach::name_unresolved;
  // Findings rank refused, no_answer, no_route, whatever the order of addresses. The timeout holds
  // for each address, so several silent ones add up.
  OperatorReach seen = OperatorReach::no_route;
  for (const platform::SocketAddress& address : addresses) {
    Result<platform::TcpStream> stream = platform::tcp_connect(address, timeout);
    if (stream) return OperatorReach::reachable;
    // An address that answers in any way tells more than one this machine has no way to.
    switch (platform::connect_failure(stream.error())) {
      case platform::ConnectFailure::refused:
        seen = OperatorReach::refused;
        break;
      case platform::ConnectFailure::unreachable:
        break;
      default:
        if (seen != OperatorReach::refused) seen = OperatorReach::no_answer;
    }
  }
  return seen;
}

std::string fault_text(OperatorReach reach, const std::string& host) {
  switch (reach) {
    case OperatorReach::name_unresolved:
      return "服务器地址 " + host + " 现在解析不出来：请检查本机能否上网，或请服主确认这个地址还在用；恢复后会自动重连";
    case OperatorReach::no_route:
      return "本机网络断开了：请检查网线、Wi-Fi 或路由器；网络恢复后会自动重连";
    case OperatorReach::refused:
      return "服务器 " + host + " 上的 frps 没有在运行：请服主检查；它恢复后会自动重连";
    case OperatorReach::no_answer:
      return "服务器 " + host +
             " 没有回应：先确认本机能打开网页；能上网则是服务器那边断了，请联系服主，恢复后会自动重连";
    case OperatorReach::reachable:
      break;
  }
  return kReconnectingText;
}

void note_round_trip(RoundTrips& r, milliseconds sample) {
  const double s = static_cast<double>(sample.count());
  if (!r.smoothed_ms) {
    r.smoothed_ms = s;
    r.variation_ms = s / 2;
    return;
  }
  // Must come before the smoothed time changes, since it measures the sample against the old one:
  // 100 then 300 ms gives a variation of 87.5, then a smoothed 125.
  r.variation_ms = 0.75 * r.variation_ms + 0.25 * std::abs(*r.smoothed_ms - s);
  r.smoothed_ms = 0.875 * *r.smoothed_ms + 0.125 * s;
}

milliseconds probe_patience(const RoundTrips& r) {
  constexpr double kLeast = 1500, kRetransmission = 1000;
  const double kMost = static_cast<double>(kMostPatience.count());
  if (!r.smoothed_ms) return milliseconds(static_cast<int64_t>(kLeast));
  // Smoothed 800 with variation 100 gives 800 + 1000 = 1800 ms; smoothed 100 with variation 50
  // gives 1100, raised to 1500.
  const double wanted = *r.smoothed_ms + std::max(kRetransmission, 4 * r.variation_ms);
  return milliseconds(static_cast<int64_t>(std::clamp(wanted, kLeast, kMost)));
}

bool slow_link(const RoundTrips& r) { return r.smoothed_ms && *r.smoothed_ms >= 500; }

milliseconds cut_settle_time(const RoundTrips& r) {
  if (!slow_link(r)) return milliseconds(0);
  // 600 ms gives 1800 ms.
  return milliseconds(static_cast<int64_t>(3 * *r.smoothed_ms));
}

bool slept_through(WallTime paused_at, milliseconds pause, WallTime now) {
  constexpr auto kSleepJump = std::chrono::seconds(5);
  // After a 2 s pause only a gap above 7 s counts; a clock set back gives false.
  return now - paused_at > pause + kSleepJump;
}

}  // namespace qm
