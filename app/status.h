// The status record the page shows, its JSON form, and its publication.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/event_sink.h"
#include "mc-core/game_status.h"
#include "mc-core/platform/http.h"
#include "app/state.h"
#include "app/status_story.h"

namespace qm {

struct RunStatus {
  bool enabled = false;
  std::optional<uint16_t> local_port;
  bool frpc_running = false;
  bool tunnel_up = false;
  std::string message;
  std::optional<int64_t> rtt_ms;                       // the public address's status round trip, while tunnel_up
  std::optional<ClientProblem> problem;                // what frpc's own log said went wrong, while hosting
  std::optional<std::string> notice;                   // a settings file that could not be read, until the next save
  std::optional<GameStatus> world;                     // the forwarded world's own status, while a client runs
  std::optional<platform::TransferProgress> download;  // how far the tunnel client's download has got
  std::vector<std::string> friend_notes;               // what friends need, for the world's card and the invitation
  Story story;                                         // what the player reads about all of it
};

// The round trip of a status request sent to `host`:`port` as a friend's game sends it, when
// the reply comes from the same world as `world` gives. Every address of the host is tried in
// turn, each given `patience` to connect and as long again for the request and its reply.
// `world` is asked once at most, and only after the public address has answered.
using WorldStatus = std::function<std::optional<GameStatus>()>;
std::optional<std::chrono::milliseconds> probe_tunnel(
    const std::string& host, uint16_t port, const WorldStatus& world,
    std::chrono::milliseconds patience = std::chrono::milliseconds(1500));

// Whether the world on `lan_port` (its status `world`) checks accounts: asked once for that world
// (probe_account_check), then remembered while the same world is on that port.
AccountCheck accounts_of_world(AppState& state, uint16_t lan_port, const GameStatus& world);
// What was found out so, if it was for this world; never asks.
std::optional<AccountCheck> known_accounts(AppState& state, uint16_t lan_port, const GameStatus& world);

// A fresh snapshot. While a client runs, the tunnel counts as up only when the public address
// that client was started with answers with the status of the world on the forwarded LAN port
// (within the state's probe_patience_ms); that world's status (asked once for both) is part of
// the snapshot.
// `known_world`: the status the world on the client's LAN port answered discovery a moment ago,
// taken for the world's own instead of asking it again.
RunStatus compute_status(AppState& state, const Said& said,
                         const std::optional<GameStatus>& known_world = std::nullopt);

// The same snapshot without asking the network: the tunnel counts as down and no world is known
// (the page's first look, until a status of the supervisor or the `status` command comes).
RunStatus status_at_a_glance(AppState& state, const Said& said = {});

// Keys in order, `local_port`, `rtt_ms`, `problem`, `notice`, `world` and `download` null
// when absent; encode_status writes it as compact JSON.
nlohmann::ordered_json status_json(const RunStatus& status);
std::string encode_status(const RunStatus& status);

// Computes a status and sends it to the page as the event "status". What was said is kept: a
// status asked for without words (the `status` command) tells the same story while the switch
// stands as it did.
void publish_status(EventSink& sink, AppState& state, const Said& said,
                    const std::optional<GameStatus>& known_world = std::nullopt);

}  // namespace qm
