/*
 * Counts connected pages under one lock and lets wait_for_end sleep until the count has been zero
 * for long enough.
 */
#include "page_lifetime.h"

namespace qm {

PageLifetime::PageLifetime(LifetimeTimes times) : times_(times), empty_since_(Clock::now()) {}

void PageLifetime::page_connected() {
  std::lock_guard hold(lock_);
  ++pages_;
  ever_connected_ = true;
  changed_.notify_all();
}

void PageLifetime::page_gone() {
  std::lock_guard hold(lock_);
  if (pages_ > 0 && --pages_ == 0) empty_since_ = Clock::now();
  changed_.notify_all();
}

size_t PageLifetime::pages() const {
  std::lock_guard hold(lock_);
  return pages_;
}

void PageLifetime::wait_for_end() {
  std::unique_lock hold(lock_);
  for (;;) {
    if (pages_ > 0) {
      changed_.wait(hold);
      continue;
    }
    // Worked out anew on each pass, since a page that came and went during the wait moves
    // empty_since_ and swaps first_page for grace.
    Clock::time_point end = empty_since_ + (ever_connected_ ? times_.grace : times_.first_page);
    if (Clock::now() >= end) return;
    changed_.wait_until(hold, end);
  }
}

}  // namespace qm
