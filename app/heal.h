// What the supervisor needs to heal a tunnel that broke: whether the operator's frps can be
// reached again, the sentence that says which side is down, how long the status check may wait
// on this link, and whether the machine slept between two looks.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace qm {

// One look at the operator's frps: its name resolved anew, then a TCP connection to it.
enum class OperatorReach {
  reachable,
  name_unresolved,  // the name gives no address (no DNS, or the name is gone)
  no_route,         // this machine has no way out (its network is down)
  refused,          // the server answers, but nothing listens on frps's port
  no_answer,        // nothing came back in time
};
OperatorReach reach_operator(const std::string& host, uint16_t port, std::chrono::milliseconds timeout);

// One sentence for the page during a fault: which side is down and what to do.
std::string fault_text(OperatorReach reach, const std::string& host);

// While the operator's frps still holds the session of a client that vanished unseen.
inline constexpr const char* kOldSessionHeldText =
    "服务器还占着上一次断开的隧道，等它放开（通常不到一分钟）就立即重连，不需要你做什么";
// After the client's stale connection was cut, while it logs in again.
inline constexpr const char* kReconnectingText = "隧道断开了，网络已恢复，正在重新连接…";

// The status check's round trips, smoothed as TCP smooths its own (RFC 6298).
struct RoundTrips {
  std::optional<double> smoothed_ms;
  double variation_ms = 0;
};
void note_round_trip(RoundTrips& r, std::chrono::milliseconds sample);
// How long the status check waits for each step on this link: at least 1.5 s; on a slow link
// the measured round trip plus one retransmission, or four times its variation when that is
// more (so that one lost packet does not end 在线); at most 6 s (so that a tunnel that really
// broke leaves 在线 soon).
std::chrono::milliseconds probe_patience(const RoundTrips& r);
inline constexpr std::chrono::milliseconds kMostPatience{6000};
// A link whose round trips are long enough that a lost packet may cost a status request.
bool slow_link(const RoundTrips& r);
// How long a client whose connection was cut is given, beside the supervisor's looks, to log in
// again and start its proxy before it counts as not brought back: on a slow link three status
// checks' round trips (a login and a proxy's start are a few of frps's, and a lost packet costs
// more); nothing more on a fast one.
std::chrono::milliseconds cut_settle_time(const RoundTrips& r);

// The wall clock at the start of a pause of `pause` and at its end: far later than the pause
// would end means the machine slept (its steady clock stood still, the wall clock did not) or
// the program was frozen in between. The pass's own work is not in that span: on a loaded
// machine it waits for the CPU for seconds, which is no sleep. A clock set by hand counts too;
// that costs one cut connection at most.
using WallTime = std::chrono::system_clock::time_point;
bool slept_through(WallTime paused_at, std::chrono::milliseconds pause, WallTime now);

}  // namespace qm
