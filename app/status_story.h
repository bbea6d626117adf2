// What the player reads about the program's state: one headline, one line of what happens and at
// most one line of what to do, told from the status alone so that the page, the tray and the
// tests read the same story.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "mc-core/client_files.h"
#include "mc-core/base/result.h"

namespace qm {

// What the supervisor was doing when it spoke, where the status's fields cannot tell it.
enum class Phase {
  none,               // nothing beyond the fields (the `status` command's own look)
  waiting_for_world,  // hosting, no world open to the LAN
  world_closed,       // the world closed: the tunnel is paused until it opens again
  download_failed,    // the tunnel client could not be fetched
  config_failed,      // its configuration could not be written
  start_failed,       // it could not be started
  blocked,            // security software blocked or removed it
  operator_down,      // the operator's frps cannot be reached: the message says which side is down
  reconnecting,       // the client's stale connection was cut; it logs in again
  old_session_held,   // frps still holds the session of a client that vanished unseen
};

// What the supervisor says with a status: the message line of old, and what it was about.
struct Said {
  Said() = default;
  Said(std::string text) : message(std::move(text)) {}
  Said(const char* text) : message(text) {}
  Said(Phase p, std::string text, Error why = {}, std::optional<std::chrono::seconds> retry = std::nullopt)
      : message(std::move(text)), phase(p), error(std::move(why)), retry_in(retry) {}

  std::string message;
  Phase phase = Phase::none;
  Error error;                                   // the failure, for the troubles
  std::optional<std::chrono::seconds> retry_in;  // when the next attempt comes
};

// How the status light looks.
enum class Light { off, wait, on, fail };
const char* light_name(Light light);

struct Story {
  Light light = Light::off;
  std::string headline;  // the state, in a few words
  std::string detail;    // what the program is doing about it
  std::string message;   // what the player can do, or the news of the moment
  bool fault = false;    // the message tells of a failure: shown in the failure colour
  std::string words;     // the system's or frpc's own words, as a detail the player can copy

  bool operator==(const Story&) const = default;
};

// The status's fields as the story needs them.
struct StoryFacts {
  bool enabled = false;
  bool frpc_running = false;
  bool tunnel_up = false;
  bool downloading = false;
  std::optional<uint16_t> local_port;
  std::optional<ClientProblem> problem;
};

// `settings`: those the client runs with (or would start with), named in the sentences.
Story tell_story(const StoryFacts& facts, const Said& said, const TunnelSettings& settings);

// The story as the status carries it: light, headline, detail, message, fault, words.
nlohmann::ordered_json story_json(const Story& story);

// The headline of each state: the page and the tray show these.
inline constexpr const char* kOnlineHeadline = "✅ 隧道在线，朋友能连了";
inline constexpr const char* kConnectingHeadline = "连接中…";
inline constexpr const char* kWaitingHeadline = "等待局域网端口…";
inline constexpr const char* kOffHeadline = "未开服";

// The tunnel client's problem, in one sentence with what to do.
std::string problem_sentence(const ClientProblem& problem, const TunnelSettings& settings);

}  // namespace qm
