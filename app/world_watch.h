// The world's own process, watched while a client forwards its port. When it ends (a crash, the
// game closed) whoever takes the port next must get no friend's connection: the supervisor's
// passes come seconds apart, this watch answers the moment the system says the process ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "mc-core/platform/exit_watch.h"

namespace qm {

// The Java process of the player's own account that listens on `port`, where the system names
// a socket's owner (wine 8.0 names none: the passes alone look there).
std::optional<uint32_t> world_process_of(uint16_t port);

class WorldWatch {
 public:
  using FindProcess = std::function<std::optional<uint32_t>(uint16_t port)>;
  // A port whose process was not found is looked up again after `look_again` at the soonest:
  // the system's tables take a while to read (about 0.1 s under wine, which names no owner).
  explicit WorldWatch(FindProcess find = world_process_of,
                      std::chrono::milliseconds look_again = std::chrono::seconds(10));
  WorldWatch(const WorldWatch&) = delete;
  WorldWatch& operator=(const WorldWatch&) = delete;
  ~WorldWatch();  // the watch's thread is ended and joined

  // Called by one thread, at every pass: the port a client forwards now (nothing: none), and what
  // to do, once, on the watch's own thread, when the process of the world there ends. The same
  // port keeps its watch, and `ended` replaces the one given before; another port, or nothing,
  // ends the watch.
  void follow(std::optional<uint16_t> port, std::function<void()> ended);

  // The process watched now, if any.
  std::optional<uint32_t> watched() const;

 private:
  void stop();

  FindProcess find_;
  const std::chrono::milliseconds look_again_;
  std::optional<uint16_t> looked_for_;  // the port last looked up in vain, and when
  std::chrono::steady_clock::time_point looked_at_;
  std::optional<uint16_t> port_;
  std::optional<uint32_t> process_;
  platform::ExitWatchHandle watch_;  // outlives the thread, which waits on it
  std::thread thread_;
  mutable std::mutex lock_;      // guards ended_ and process_ against the watch's thread
  std::function<void()> ended_;  // empty once it was called
};

}  // namespace qm
