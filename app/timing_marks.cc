/*
 * Opens the file once, at the first mark, and lets threads take turns appending.
 */
#include "app/timing_marks.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "mc-core/platform/env.h"

namespace qm {
namespace {

struct Marks {
  std::mutex lock;
  std::FILE* file = nullptr;
};

Marks* open_marks() {
  std::optional<std::string> path = platform::env_var("QM_TIMING_MARKS");
  if (!path || path->empty()) return nullptr;
  auto* marks = new Marks;  // lives as long as the program: marks may come from any thread to the end
  marks->file = std::fopen(path->c_str(), "a");
  // A failed open turns marks off for the whole run.
  return marks->file ? marks : nullptr;
}

}  // namespace

void timing_mark(std::string_view name, std::string_view more) {
  static Marks* const marks = open_marks();
  if (!marks) return;
  // Taken before the lock, so waiting does not shift the time, though lines may land out of order.
  const auto now =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  std::lock_guard<std::mutex> hold(marks->lock);
  // The views need not end in a null, hence the explicit lengths.
  std::fprintf(marks->file, "%lld %.*s%.*s\n", static_cast<long long>(now), static_cast<int>(name.size()), name.data(),
               static_cast<int>(more.size()), more.data());
  std::fflush(marks->file);
}

}  // namespace qm
