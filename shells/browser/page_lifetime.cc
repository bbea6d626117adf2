#include "shells/browser/page_lifetime.h"

namespace qm {

PageLifetime::PageLifetime(LifetimeTimes times) : times_(times), idle_since_(Clock::now()) {}

void PageLifetime::page_connected() {
  std::lock_guard hold(lock_);
  ++pages_;
  kept_before_ = true;
  changed_.notify_all();
}

void PageLifetime::page_gone() {
  std::lock_guard hold(lock_);
  if (pages_ > 0 && --pages_ == 0) idle_since_ = Clock::now();
  changed_.notify_all();
}

size_t PageLifetime::pages() const {
  std::lock_guard hold(lock_);
  return pages_;
}

void PageLifetime::set_hosting(bool on) {
  std::lock_guard hold(lock_);
  if (hosting_ == on) return;
  hosting_ = on;
  kept_before_ = true;
  if (!on) idle_since_ = Clock::now();
  changed_.notify_all();
}

void PageLifetime::end_now() {
  std::lock_guard hold(lock_);
  ended_ = true;
  changed_.notify_all();
}

void PageLifetime::wait_for_end() {
  std::unique_lock hold(lock_);
  for (;;) {
    if (ended_) return;
    if (pages_ > 0 || hosting_) {
      changed_.wait(hold);
      continue;
    }
    Clock::time_point end = idle_since_ + (kept_before_ ? times_.grace : times_.first_page);
    if (Clock::now() >= end) return;
    changed_.wait_until(hold, end);
  }
}

}  // namespace qm
