// Timing helpers for the benchmarks.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace qm::bench {

inline double elapsed_us(const std::function<void()>& call) {
  auto begin = std::chrono::steady_clock::now();
  call();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count();
}

// Median wall time of one call in microseconds over `runs` calls (after one warm-up call).
inline double median_us(int runs, const std::function<void()>& call) {
  call();
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) times.push_back(elapsed_us(call));
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The value at fraction `q` (0.5 the median, 0.9 the p90) of unsorted `values`.
inline double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto at = static_cast<size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// The machine's load average over the last minute, as /proc/loadavg gives it; -1 where there is
// none.
inline double load_average() {
  double load = -1;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = -1;
    std::fclose(f);
  }
  return load;
}

// Ours and its floor measured in turn, round by round, so that whatever load the machine has
// falls on both alike; each round times `batch` calls of each, and its ratio is taken within
// the round.
struct Alternated {
  std::vector<double> ours_us, floor_us, ratios;  // per call, per round
  double load_before = 0, load_after = 0;
};

inline Alternated alternate(int rounds, int batch, const std::function<void()>& ours,
                            const std::function<void()>& floor) {
  Alternated out;
  out.load_before = load_average();
  ours();
  floor();
  for (int r = 0; r < rounds; ++r) {
    auto timed = [batch](const std::function<void()>& call) {
      return elapsed_us([&] {
               for (int i = 0; i < batch; ++i) call();
             }) /
             batch;
    };
    // Which goes first alternates too: neither always meets a cache the other has warmed.
    double a = 0, b = 0;
    if (r % 2 == 0) {
      a = timed(ours);
      b = timed(floor);
    } else {
      b = timed(floor);
      a = timed(ours);
    }
    out.ours_us.push_back(a);
    out.floor_us.push_back(b);
    out.ratios.push_back(a / b);
  }
  out.load_after = load_average();
  return out;
}

// "name: ours median / p90, floor median / p90, ratio median / p90, load".
inline void print_alternated(const char* name, const Alternated& a, double unit_us = 1000, const char* unit = "ms") {
  std::printf(
      "%s: %.3f %s (p90 %.3f), floor %.3f %s (p90 %.3f); ratio median %.2f, p90 %.2f; %zu rounds, load %.2f to %.2f\n",
      name, quantile(a.ours_us, 0.5) / unit_us, unit, quantile(a.ours_us, 0.9) / unit_us,
      quantile(a.floor_us, 0.5) / unit_us, unit, quantile(a.floor_us, 0.9) / unit_us, quantile(a.ratios, 0.5),
      quantile(a.ratios, 0.9), a.ratios.size(), a.load_before, a.load_after);
  std::fflush(stdout);
}

// A set-up that did not work ends the bench with a message and status 1: no figure is printed
// for something that was not measured.
[[noreturn]] inline void fail(const std::string& why) {
  std::fprintf(stderr, "bench set-up failed: %s\n", why.c_str());
  std::exit(1);
}

}  // namespace qm::bench
