// The background loop that turns the on/off switch into a hosted world.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "mc-core/config.h"
#include "mc-core/detect.h"
#include "app/event_sink.h"
#include "app/heal.h"
#include "mc-core/platform/http.h"
#include "mc-core/platform/process.h"
#include "mc-core/base/result.h"
#include "app/state.h"
#include "app/supervisor_memory.h"

namespace qm {

// Everything a pass waits on or reaches outside AppState; the system's own in production,
// others in tests (a clock that does not really sleep, say).
struct SupervisorDeps {
  // The pause at the end of a pass. Empty (the program's own): the real clock, cut short by the
  // switch, by settings saved while hosting, and by news of the stored client (it ended, or its
  // log told how its proxy stands). A pause is skipped when such a wake-up came during the pass.
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::optional<uint16_t>()> find_lan_port;
  // What the world on that port answered discovery's status request in this pass, where
  // discovery asked it (empty, or nothing: the status asks the world itself).
  std::function<std::optional<GameStatus>(uint16_t)> confirmed_status;
  std::function<Result<Ok>(const std::string& url, const platform::ProgressFn& progress)> ensure_client;
  std::function<Result<std::filesystem::path>(const AppConfig&, uint16_t)> write_client_config;
  std::function<Result<platform::ChildProcess>()> start_client;
  std::function<void(const AppConfig&, uint16_t)> send_report;
  // The short waits while a started client logs in, real time (empty: a real sleep).
  std::function<void(std::chrono::milliseconds)> poll_sleep;
  // Sets aside a client file the system refused to run, so that provisioning fetches it again.
  std::function<void()> discard_client;
  // True when a usable client file is in place (empty: not looked at, so a client that security
  // software removes after its download is not told from one never fetched).
  std::function<bool()> client_present;
  // True when another account's socket listens on the LAN port (empty: never): a client that
  // forwards that port is stopped at once when no world is confirmed.
  std::function<bool(uint16_t)> port_held_by_another;
  // Watches the game's logs while hosting is on (empty: nothing is watched, the passes alone
  // look). Every pass calls it with the switch; `news` is called, on the watch's own thread,
  // when a log's last line of the game's own changes, and rings the pause.
  std::function<void(bool hosting, const std::function<void(const WorldLine&)>& news)> watch_game_logs;
  // Forgets the world discovery confirmed last, once the game has said that it closed.
  std::function<void()> forget_world;
  // Once a client forwards the world on the port with the status given: asks whether that world
  // checks accounts (accounts_of_world). Empty: never asked.
  std::function<void(AppState&, uint16_t, const GameStatus&)> ask_accounts;
  // Healing a broken tunnel (each empty: the system's own). Whether the operator's frps can be
  // reached (its name resolved anew); cutting the client's connections to frps's port, sparing
  // the world on the given LAN port; the wall clock, whose jumps tell a sleep.
  std::function<OperatorReach(const std::string& host, uint16_t port, std::chrono::milliseconds timeout)>
      reach_operator;
  std::function<Result<size_t>(const platform::ChildProcess&, uint16_t server_port, uint16_t lan_port)> cut_connections;
  std::function<std::chrono::system_clock::time_point()> wall_clock;
  // How long ago the client's connections to frps's port last received data (sparing the world's
  // on the LAN port); empty: the system's own.
  std::function<std::optional<std::chrono::milliseconds>(const platform::ChildProcess&, uint16_t server_port,
                                                         uint16_t lan_port)>
      last_received;
  // Watches the process of the world whose port the stored client forwards (empty: not watched,
  // the passes alone look). Every pause calls it with that port, or nothing; `ended` is called,
  // on the watch's own thread, the moment that process ends.
  std::function<void(std::optional<uint16_t> forwarded, std::function<void()> ended)> watch_world;
};

SupervisorDeps system_supervisor_deps();

// The pause after the n-th failure in a row (n >= 1): `first`, doubling, at most two minutes.
std::chrono::milliseconds growing_pause(std::chrono::milliseconds first, uint32_t failures);

// One pass: classify, do at most one piece of work, publish one status, pause. `memory` is the
// calling thread's, kept from pass to pass.
void run_supervisor_pass(AppState& state, EventSink& sink, const SupervisorDeps& deps, SupervisorMemory& memory);

// Passes without end; the thread ends with the process.
[[noreturn]] void run_supervisor(AppState& state, EventSink& sink, const SupervisorDeps& deps);

}  // namespace qm
