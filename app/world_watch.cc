#include "app/world_watch.h"

#include "mc-core/platform/proctable.h"

namespace qm {
namespace {

// A wait has no end of its own; a long one only for the system's sake.
constexpr std::chrono::hours kLongWait{24};

}  // namespace

std::optional<uint32_t> world_process_of(uint16_t port) {
  for (uint32_t id : platform::java_process_ids())
    if (platform::listening_ports_of({id}).count(port)) return id;
  return std::nullopt;
}

WorldWatch::WorldWatch(FindProcess find, std::chrono::milliseconds look_again)
    : find_(std::move(find)), look_again_(look_again) {}

WorldWatch::~WorldWatch() { stop(); }

void WorldWatch::stop() {
  if (watch_) platform::interrupt_exit_watch(*watch_);
  if (thread_.joinable()) thread_.join();
  watch_.reset();
  port_.reset();
  std::lock_guard hold(lock_);
  process_.reset();
  ended_ = nullptr;
}

void WorldWatch::follow(std::optional<uint16_t> port, std::function<void()> ended) {
  bool told;  // the watched world ended and its news went: the port is looked up anew
  {
    std::lock_guard hold(lock_);
    told = watch_ && !ended_;
  }
  if (port != port_ || told) stop();
  if (!port) return;
  if (watch_) {
    std::lock_guard hold(lock_);
    ended_ = std::move(ended);
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (looked_for_ == port && now - looked_at_ < look_again_) return;
  std::optional<uint32_t> id = find_(*port);
  looked_for_ = port;
  looked_at_ = now;
  if (!id) return;
  looked_for_.reset();
  Result<platform::ExitWatchHandle> opened = platform::watch_process_exit(*id);
  if (!opened) return;  // ended meanwhile: the pass sees the port closed
  port_ = port;
  watch_ = std::move(*opened);
  {
    std::lock_guard hold(lock_);
    process_ = id;
    ended_ = std::move(ended);
  }
  thread_ = std::thread([this, watch = watch_.get()] {
    platform::ExitWait waited;
    while ((waited = platform::wait_for_exit(*watch, kLongWait)) == platform::ExitWait::timed_out) {
    }
    if (waited != platform::ExitWait::ended) return;  // stopped
    std::function<void()> ended;
    {
      std::lock_guard hold(lock_);
      ended = std::exchange(ended_, nullptr);
    }
    if (ended) ended();
  });
}

std::optional<uint32_t> WorldWatch::watched() const {
  std::lock_guard hold(lock_);
  return process_;
}

}  // namespace qm
