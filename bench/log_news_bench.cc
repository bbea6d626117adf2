// From a line appended to the game's log to the watch's news of it: the game's "Local game
// hosted on port" and "Stopping server" lines in turn, written as the game writes them (an
// append to latest.log), and the time until GameLogWatch calls back with that line.
//
// Beside it a second thread times the round trip of the watch's own interrupt (set an event,
// wait on it): under wine every such call is a request to the one wineserver of the prefix, so
// a late news that comes with slow round trips was held up there, not missed. A news that
// never came before the watch's 30 s look again is counted as missed.
// Usage: log_news_bench [RUNS]   (the goal: every news within 100 ms, none missed)
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "bench/bench_support.h"
#include "mc-core/log_watch.h"
#include "mc-core/platform/watch.h"
#include "tests/support/test_support.h"

using namespace qm;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

struct Latest {
  std::mutex lock;
  std::condition_variable told;
  std::optional<WorldLine> line;  // guarded
  uint64_t count = 0;             // guarded
};

// The slowest interrupt round trip seen since the last take, in microseconds.
struct RoundTrips {
  std::atomic<double> slowest_us{0};
  std::atomic<uint64_t> done{0};
  std::atomic<bool> stop{false};
  double take() { return slowest_us.exchange(0); }
  // Waits for the round trip under way and one more, so one that was slow while a news was on
  // its way has been counted.
  void settle() {
    const uint64_t now = done;
    for (int i = 0; i < 2000 && done < now + 2; ++i) std::this_thread::sleep_for(1ms);
  }
};

void time_round_trips(platform::FolderWatch& watch, RoundTrips& trips) {
  while (!trips.stop) {
    double us = bench::elapsed_us([&] {
      platform::interrupt_folder_watch(watch);
      (void)platform::wait_for_change(watch, 1s);
    });
    double before = trips.slowest_us;
    while (us > before && !trips.slowest_us.compare_exchange_weak(before, us)) {
    }
    ++trips.done;
    std::this_thread::sleep_for(1ms);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  test::DataFolder dir;
  const std::filesystem::path log = dir / ".minecraft" / "logs" / "latest.log";
  std::filesystem::create_directories(log.parent_path());
  test::write_text(log, "[12:00:00] [main/INFO]: Loading Minecraft\n");

  Latest latest;
  GameLogWatch watch([&](const WorldNews& news) {
    std::lock_guard lock(latest.lock);
    latest.line = news.line;
    ++latest.count;
    latest.told.notify_all();
  });
  watch.watch({log});
  if (!watch.watching()) bench::fail("the log's folder is not watched");

  Result<platform::FolderWatchHandle> probe = platform::open_folder_watch();
  if (!probe) bench::fail("no second watch: " + probe.error().message);
  RoundTrips trips;
  std::thread timer(time_round_trips, std::ref(**probe), std::ref(trips));

  std::vector<double> news_ms, slow_news_trip_ms, other_trip_ms;
  int missed = 0;
  const double load_before = bench::load_average();
  for (int run = 0; run < runs; ++run) {
    const bool opening = run % 2 == 0;
    const std::string text = opening ? "[12:00:01] [Render thread/INFO]: [System] [CHAT] Local game hosted on port " +
                                           std::to_string(40000 + run) + "\n"
                                     : "[12:00:02] [Server thread/INFO]: Stopping server\n";
    uint64_t before = 0;
    {
      std::lock_guard lock(latest.lock);
      before = latest.count;
    }
    std::this_thread::sleep_for(300ms);  // past the watch's one more look after the last news
    trips.take();
    const auto written = Clock::now();
    std::ofstream(log, std::ios::binary | std::ios::app) << text;
    std::unique_lock lock(latest.lock);
    // Past the watch's 30 s look again: a news that comes only then was missed by the system.
    const bool came = latest.told.wait_for(lock, 25s, [&] { return latest.count > before; });
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - written).count();
    lock.unlock();
    trips.settle();
    const double trip_ms = trips.take() / 1000;
    if (!came) {
      ++missed;
      continue;
    }
    news_ms.push_back(ms);
    (ms > 100 ? slow_news_trip_ms : other_trip_ms).push_back(trip_ms);
  }
  trips.stop = true;
  timer.join();

  std::printf("log news: median %.1f ms, p90 %.1f ms, slowest %.1f ms; %d of %d missed; load %.2f to %.2f\n",
              bench::quantile(news_ms, 0.5), bench::quantile(news_ms, 0.9), bench::quantile(news_ms, 1.0), missed, runs,
              load_before, bench::load_average());
  std::printf(
      "slowest interrupt round trip while a news was on its way: %zu news over 100 ms, median %.1f ms; "
      "%zu within 100 ms, median %.1f ms\n",
      slow_news_trip_ms.size(), bench::quantile(slow_news_trip_ms, 0.5), other_trip_ms.size(),
      bench::quantile(other_trip_ms, 0.5));
  return missed == 0 ? 0 : 1;
}
