// A launcher log as the game writes it, for the benches that read one.
#pragma once

#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>

namespace qm::bench {

// A launcher log as the game writes it: the start-up's lines, a world opened to the LAN about
// two thirds in, then players joining and chatting, as seen on both the client's and the
// integrated server's threads.
inline std::string launcher_log(uint16_t port) {
  const char* start_up[] = {
      "[main/INFO]: Setting user: Steve",
      "[main/INFO]: Backend library: LWJGL version 3.3.3+5",
      "[Render thread/INFO]: Environment: Environment[sessionHost=https://sessionserver, "
      "servicesHost=https://services]",
      "[Render thread/INFO]: Reloading ResourceManager: vanilla",
      "[Worker-Main-2/INFO]: Found unifont_all_no_pua-15.1.05.hex, loading",
      "[Render thread/WARN]: Missing sound for event: minecraft:item.goat_horn.play",
      "[Render thread/INFO]: OpenAL initialized on device OpenAL Soft",
      "[Render thread/INFO]: Created: 1024x512x4 minecraft:textures/atlas/blocks.png-atlas",
      "[Server thread/INFO]: Preparing start region for dimension minecraft:overworld",
      "[Render thread/INFO]: Preparing spawn area: 83%",
      "[Server thread/INFO]: Changing view distance to 12, from 10",
  };
  const char* play[] = {
      "[Server thread/INFO]: Alex[/127.0.0.1:53712] logged in with entity id 211 at (12.5, 64.0, -3.5)",
      "[Server thread/INFO]: Alex joined the game",
      "[Render thread/INFO]: [System] [CHAT] Alex joined the game",
      "[Server thread/INFO]: <Alex> hello, where is the village?",
      "[Render thread/INFO]: [System] [CHAT] <Alex> hello, where is the village?",
      "[Server thread/WARN]: Can't keep up! Is the server overloaded? Running 2034ms or 40 ticks behind",
      "[Render thread/INFO]: [System] [CHAT] <Steve> follow the river to the east",
      "[Server thread/INFO]: Saving chunks for level 'ServerLevel[New World]'/minecraft:overworld",
  };
  std::string log;
  int second = 0;
  auto line = [&](const char* text) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[%02d:%02d:%02d] ", 12 + second / 3600, second / 60 % 60, second % 60);
    ++second;
    log += stamp;
    log += text;
    log += '\n';
  };
  for (int i = 0; log.size() < 30'000; ++i) line(start_up[i % std::size(start_up)]);
  line(("[Render thread/INFO]: [System] [CHAT] Local game hosted on port " + std::to_string(port)).c_str());
  for (int i = 0; log.size() < 80'000; ++i) line(play[i % std::size(play)]);
  return log;
}

}  // namespace qm::bench
