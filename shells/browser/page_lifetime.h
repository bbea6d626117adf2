// How long a program without a window of its own lives: while at least one page is
// connected, and a short grace after the last one went (a reload reconnects within it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace qm {

struct LifetimeTimes {
  std::chrono::milliseconds first_page{60000};  // for the browser to start and load the page
  std::chrono::milliseconds grace{10000};       // after the last page went
};

class PageLifetime {
 public:
  explicit PageLifetime(LifetimeTimes times = {});

  // Any thread.
  void page_connected();
  void page_gone();
  size_t pages() const;

  // Blocks until no page has been connected for the grace (counted from the start until the
  // first page comes, with `first_page` instead).
  void wait_for_end();

 private:
  using Clock = std::chrono::steady_clock;
  LifetimeTimes times_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  size_t pages_ = 0;
  Clock::time_point empty_since_;
  bool ever_connected_ = false;
};

}  // namespace qm
