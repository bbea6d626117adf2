// Finding the local port of a Minecraft world opened to LAN, and the game probe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mc-core/game_status.h"

namespace qm {

// The status of the game on 127.0.0.1:port, when what answers there is a Minecraft server.
// The time-out bounds the connection, and the request with the whole reply.
std::optional<GameStatus> local_game_status(uint16_t port, std::chrono::nanoseconds timeout);

// True when 127.0.0.1:port answers the status request with a real status response.
bool probe_game(uint16_t port, std::chrono::nanoseconds timeout);

// The five launcher logs, in scan order, under the launcher data folder.
std::vector<std::filesystem::path> launcher_log_paths(const std::filesystem::path& root);

// The port that one line of a launcher log names, when the line is the game's own: the chat
// line of the opened world ("[CHAT] Local game hosted on port 25565", the port also as
// "[25565]", or in Chinese), with or without "[System] " before "[CHAT]", or the integrated
// server's "Started serving on 25565". The line starts with the log's header of bracketed
// groups, the thread among them ("[12:03:17] [Render thread/INFO]: "). Text that a player
// wrote never stands where these do. Ports below 1024 give nothing.
std::optional<uint16_t> port_from_log_line(std::string_view line);

// True when one line of a launcher log is the integrated server's own saying that it stops
// ("[12:05:40] [Server thread/INFO]: Stopping server"): the world has closed.
bool closes_world(std::string_view line);

// What the game's own lines of a log's tail (line ends "\n" or "\r\n") say last: a world
// opened on a port, or closed. Lines that say neither leave an earlier one in place.
struct WorldLine {
  std::optional<uint16_t> port;  // nothing: the last such line closed the world
  bool operator==(const WorldLine&) const = default;
};
std::optional<WorldLine> last_world_line(std::string_view tail_bytes);

// The port of the world the log's tail says is open: the last line that opened one, unless a
// later one closed it.
std::optional<uint16_t> port_from_log(std::string_view tail_bytes);

// What a log says last, from its last 64 KiB (a line cut by that window's start left out):
// nothing when it cannot be read or holds no line of the game's own.
std::optional<WorldLine> read_last_world_line(const std::filesystem::path& log);

// The game folder that a Java process's arguments name ("--gameDir FOLDER" or
// "--gameDir=FOLDER", as the game takes them; the first one counts). Only an absolute folder
// counts: a relative one would depend on the process's working folder.
std::optional<std::filesystem::path> game_dir_of(const std::vector<std::string>& args);

// The five launcher logs of the launcher data folder; none where it is not known.
std::vector<std::filesystem::path> launcher_log_paths();

// The game's logs to look at: the five launcher logs, then "logs/latest.log" of every game
// folder that a running Java process of the player's own account names, each once.
std::vector<std::filesystem::path> game_log_paths();

// The port named by the most recently written of these logs, unconfirmed; by default the five
// launcher logs.
std::optional<uint16_t> scan_launcher_logs(const std::vector<std::filesystem::path>& logs);
std::optional<uint16_t> scan_launcher_logs();

// True when the listening sockets on 127.0.0.1's port belong to the player's own account, or
// where the system names no owner (wine 8.0 names none); false for nothing listening there.
bool held_by_player(uint16_t port);

// What discovery reads; the system's own unless a caller supplies others.
struct DiscoverySources {
  std::function<std::optional<uint16_t>()> scan_logs;
  std::function<std::set<uint32_t>()> java_process_ids;
  std::function<std::set<uint16_t>(const std::set<uint32_t>&)> listening_ports_of;
  // The status of the world on the port, when a world answers there.
  std::function<std::optional<GameStatus>(uint16_t, std::chrono::nanoseconds)> probe;
  // True when something accepts a TCP connection on 127.0.0.1:port (nothing is sent).
  std::function<bool(uint16_t)> accepts;
  // True when the port's listening sockets belong to the player's own account, or where the
  // system names no owner (wine 8.0). Another account's listener is never the player's world.
  std::function<bool(uint16_t)> held_by_player;
};
// The system's own sources; `logs` gives the logs to scan (empty: the five launcher logs).
DiscoverySources system_discovery_sources(std::function<std::vector<std::filesystem::path>()> logs = {});

// The log's port if a Minecraft server of the player's own account answers there; else the
// lowest listening port of a Java process where one answers; else nothing. Keeps no state and
// never fails.
std::optional<uint16_t> find_lan_port(const DiscoverySources& sources);
std::optional<uint16_t> find_lan_port();

// Where discovery found the world's port.
enum class LanPortSource { launcher_log, java_socket };
struct FoundLanPort {
  uint16_t port = 0;
  LanPortSource source = LanPortSource::launcher_log;
};
// find_lan_port, telling which source the port came from.
std::optional<FoundLanPort> find_lan_port_with_source(const DiscoverySources& sources);

// A world that answered discovery's status request, and when.
struct ConfirmedWorld {
  uint16_t port = 0;
  std::chrono::steady_clock::time_point at;
  std::optional<GameStatus> status;  // what it answered
};
// How long such an answer vouches for a port that still accepts connections.
inline constexpr std::chrono::seconds kConfirmationHolds{10};

// find_lan_port, remembering in `last` the world it confirmed. Within kConfirmationHolds of that
// answer the same port counts again while it still accepts a connection (a world that closed
// stops listening) and is still held by the player's account, so no second status request is
// made where the player waits. A port that fails its probe is forgotten.
std::optional<uint16_t> find_lan_port(const DiscoverySources& sources, std::optional<ConfirmedWorld>& last,
                                      std::chrono::steady_clock::time_point now);

}  // namespace qm
