#include "mc-core/platform/watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <map>

#include "mc-core/platform/error.h"

namespace qm::platform {

// The folder each watch descriptor stands for; inotify forgets a descriptor by itself once its
// folder is gone (IN_IGNORED), and so does this map.
struct FolderWatch {
  int inotify = -1;
  int interrupt = -1;  // an eventfd
  std::map<int, std::filesystem::path> watched;
};

namespace {

constexpr uint32_t kChanges = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE |
                              IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// Reads every queued event; a folder that went away is forgotten, so the next watch_folders
// arms it again once it stands anew.
void drain(FolderWatch& w) {
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    ssize_t n = ::read(w.inotify, buffer, sizeof buffer);
    if (n <= 0) return;
    for (char* at = buffer; at < buffer + n;) {
      auto* event = reinterpret_cast<inotify_event*>(at);
      if (event->mask & IN_IGNORED) w.watched.erase(event->wd);
      at += sizeof(inotify_event) + event->len;
    }
  }
}

}  // namespace

void FolderWatchCloser::operator()(FolderWatch* watch) const {
  if (watch->inotify >= 0) ::close(watch->inotify);
  if (watch->interrupt >= 0) ::close(watch->interrupt);
  delete watch;
}

Result<FolderWatchHandle> open_folder_watch() {
  FolderWatchHandle watch(new FolderWatch);
  watch->inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch->inotify < 0) return os_error(errno);
  watch->interrupt = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (watch->interrupt < 0) return os_error(errno);
  return watch;
}

std::vector<std::filesystem::path> watch_folders(FolderWatch& watch, const std::set<std::filesystem::path>& folders) {
  for (auto it = watch.watched.begin(); it != watch.watched.end();) {
    if (folders.count(it->second)) {
      ++it;
      continue;
    }
    ::inotify_rm_watch(watch.inotify, it->first);
    it = watch.watched.erase(it);
  }
  std::vector<std::filesystem::path> refused;
  for (const std::filesystem::path& folder : folders) {
    // Adding a folder that is watched already gives its descriptor again: the same entry.
    int wd = ::inotify_add_watch(watch.inotify, folder.c_str(), kChanges);
    if (wd < 0)
      refused.push_back(folder);
    else
      watch.watched[wd] = folder;
  }
  return refused;
}

WatchWait wait_for_change(FolderWatch& watch, std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{watch.inotify, POLLIN, 0}, {watch.interrupt, POLLIN, 0}};
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    int n = ::poll(fds, 2, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return WatchWait::timed_out;
    if (fds[1].revents & POLLIN) {
      uint64_t count = 0;
      (void)!::read(watch.interrupt, &count, sizeof count);
      return WatchWait::interrupted;
    }
    drain(watch);
    return WatchWait::changed;
  }
}

void interrupt_folder_watch(FolderWatch& watch) {
  const uint64_t one = 1;
  (void)!::write(watch.interrupt, &one, sizeof one);
}

}  // namespace qm::platform
