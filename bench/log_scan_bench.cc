// The scan of the launchers' logs for the world's port, against reading the same tails and
// nothing more (open, fstat, lseek, read, close of each log, into one buffer), alternated.
// The log is one as the game writes it: some 80 KB of start-up, chat and server lines, the
// line of the opened world among them.
// Usage: log_scan_bench [ROUNDS [CALLS_PER_ROUND]]   (default 40 and 200)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "../tests/support/test_support.h"
#include "bench_support.h"
#include "detect.h"

using namespace qm;

namespace {

constexpr size_t kTail = 65537;  // the scan's window and the one byte before it

// A launcher log as the game writes it: the start-up's lines, a world opened to the LAN about
// two thirds in, then players joining and chatting, as seen on both the client's and the
// integrated server's threads.
std::string launcher_log(uint16_t port) {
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

// The floor: each log's tail read and nothing looked at.
char g_buffer[kTail];
size_t read_tails(const std::vector<std::filesystem::path>& logs) {
  size_t total = 0;
  for (const auto& log : logs) {
    int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    if (::fstat(fd, &st) == 0) {
      if (st.st_size > static_cast<off_t>(kTail)) ::lseek(fd, st.st_size - static_cast<off_t>(kTail), SEEK_SET);
      ssize_t n = ::read(fd, g_buffer, kTail);
      if (n > 0) total += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 40;
  const int calls = argc > 2 ? std::atoi(argv[2]) : 200;
  test::TempDir dir;
  const uint16_t port = 51234;
  std::vector<std::filesystem::path> logs = launcher_log_paths(dir.path());
  const std::string text = launcher_log(port);
  test::write_text(logs.front(), text);
  if (scan_launcher_logs(logs) != port) bench::fail("the scan does not find the port in the log it was given");
  if (read_tails(logs) != std::min(text.size(), kTail)) bench::fail("the floor does not read the log's tail");

  bench::Alternated a = bench::alternate(
      rounds, calls, [&] { (void)scan_launcher_logs(logs); }, [&] { (void)read_tails(logs); });
  std::printf("log: %.1f KB, %zu paths (one present)\n", text.size() / 1000.0, logs.size());
  bench::print_alternated("launcher-log scan", a, 1, "us");
  return 0;
}
