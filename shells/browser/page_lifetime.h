// How long a program without a window of its own lives: while at least one page is
// connected or hosting is on (the supervisor then keeps the tunnel going with no page open),
// and a short grace after the last page went or hosting was switched off (a reload reconnects
// within it). The player may also end it at once.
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
  // Whether hosting is on, as each status tells; switching off starts the grace anew.
  void set_hosting(bool on);
  // The player ends the program: wait_for_end returns at once, pages or hosting or not.
  void end_now();

  // Blocks until neither a page nor hosting has kept the program for the grace (counted from
  // the start until the first page comes, with `first_page` instead), or end_now was called.
  void wait_for_end();

 private:
  using Clock = std::chrono::steady_clock;
  LifetimeTimes times_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  size_t pages_ = 0;
  bool hosting_ = false;
  bool ended_ = false;
  Clock::time_point idle_since_;
  bool kept_before_ = false;  // a page or hosting kept it once: the grace applies
};

}  // namespace qm
