// The check-up: the way a friend's connection takes, walked hop by hop, each hop a row that
// says in the player's words how it went and, when it did not, what to do.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mc-core/client_files.h"
#include "mc-core/config.h"
#include "mc-core/detect.h"
#include "mc-core/friend_side.h"
#include "mc-core/game_status.h"
#include "mc-core/platform/net.h"
#include "mc-core/platform/process.h"

namespace qm {

enum class Hop { local_world, server_address, frps_port, login, public_port, friend_side };
// ok ✅, warn ⚠, fail ❌; skipped: not run, because a hop it needs did not pass.
enum class Mark { ok, warn, fail, skipped };

struct CheckRow {
  Hop hop = Hop::local_world;
  Mark mark = Mark::ok;
  std::string result;         // what was found, short
  std::string advice;         // what the player can do; empty when there is nothing to do
  std::optional<int64_t> ms;  // the hop's measured time, where it measured one
  std::string words;          // frpc's own words, as a detail to copy; empty when none
};

std::string_view hop_key(Hop hop);    // "local_world", …, as the page names the rows
std::string_view hop_title(Hop hop);  // "本地世界", …
std::string_view mark_key(Mark mark);
std::string_view mark_sign(Mark mark);  // ✅ ⚠ ❌ (a skipped hop shows ⚠ too)

nlohmann::ordered_json row_json(const CheckRow& row);
// The row of a hop not yet checked, sent before the check-up begins: the page shows every hop
// with the program's own title from the start.
nlohmann::ordered_json pending_row_json(Hop hop);
inline constexpr Hop kHops[] = {Hop::local_world, Hop::server_address, Hop::frps_port,
                                Hop::login,       Hop::public_port,    Hop::friend_side};
// The rows as plain text for the operator's support channel, one hop a block.
std::string checkup_report_text(const std::vector<CheckRow>& rows);

// Each hop's own time-out; together at most kCheckupBudget, with every one of them spent.
inline constexpr std::chrono::milliseconds kWorldHopTimeout{3000};
inline constexpr std::chrono::milliseconds kResolveHopTimeout{2000};
inline constexpr std::chrono::milliseconds kConnectHopTimeout{1500};
inline constexpr std::chrono::milliseconds kLoginHopTimeout{5000};
inline constexpr std::chrono::milliseconds kPublicHopTimeout{3000};
inline constexpr std::chrono::milliseconds kCheckupBudget{15000};
static_assert(kWorldHopTimeout + kResolveHopTimeout + kConnectHopTimeout + kLoginHopTimeout + kPublicHopTimeout <=
              kCheckupBudget);

// What the world's hop found.
struct WorldFinding {
  FoundLanPort found;
  StatusAnswer status;
};

// The local world: discovery's port (its probes kept within `timeout` in all) and that world's
// status reply.
std::optional<WorldFinding> find_world_within(const DiscoverySources& sources, std::chrono::milliseconds timeout);

// The system resolver, waited for at most `timeout` (a lookup that takes longer is left to
// finish on its own); nothing when it fails or takes too long.
std::optional<std::vector<platform::SocketAddress>> resolve_within(const std::string& host, uint16_t port,
                                                                   std::chrono::milliseconds timeout);

// What frpc said of its login and of the players' port.
struct LoginFinding {
  // hosting_log: the log of the hosting's client, which has ended (its last verdict stands).
  enum class From { running_client, hosting_log, trial, none };
  From from = From::none;
  // Nothing: frpc told nothing in time. A value without a problem: the proxy started.
  std::optional<std::optional<ClientProblem>> verdict;
  std::string why_none;  // From::none: why no client could be asked (a row's result)
  std::string why_none_advice;
};

// A short run of frpc with `config`, forwarding `lan_port`, on the trial's own file and log
// (tunnel.h), never frpc.toml: what its log says within `timeout`. The client is ended before
// this returns, and its files are removed; it ends with the program too, should the program end
// first.
struct TrialDeps {
  std::function<Result<platform::ChildProcess>()> start;  // start_trial_client
  std::function<void(std::chrono::milliseconds)> sleep;
};
LoginFinding trial_login(const AppConfig& config, uint16_t lan_port, std::chrono::milliseconds timeout,
                         const TrialDeps& deps);

// What the check-up reaches the world through: the program gives the system's own, a test may give others.
struct CheckupDeps {
  std::function<std::optional<WorldFinding>(std::chrono::milliseconds)> find_world;
  std::function<std::optional<std::vector<platform::SocketAddress>>(const std::string&, uint16_t,
                                                                    std::chrono::milliseconds)>
      resolve;
  std::function<Result<platform::TcpStream>(const platform::SocketAddress&, std::chrono::nanoseconds)> connect;
  // The login's verdict: from the running client, or a trial forwarding the world's port.
  std::function<LoginFinding(std::optional<uint16_t> lan_port, std::chrono::milliseconds)> login;
  std::function<StatusExchange(const platform::SocketAddress&, std::string_view, uint16_t, std::chrono::nanoseconds)>
      exchange;
  // Whether the world found checks accounts (empty: not asked, the friend's row does not say).
  std::function<AccountCheck(const WorldFinding&)> accounts;
};

// Runs the six hops in order on `config`; each row goes to `on_row` as soon as it is known.
// Changes nothing, and takes at most kCheckupBudget.
std::vector<CheckRow> run_checkup(const AppConfig& config, const CheckupDeps& deps,
                                  const std::function<void(const CheckRow&)>& on_row = {});

// The address a friend types: the host alone for the game's default port.
std::string friend_address(const std::string& host, uint16_t port);

}  // namespace qm
