// The game's logs, watched for the lines that open or close the world.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "mc-core/detect.h"
#include "mc-core/platform/watch.h"

namespace qm {

// What a watched log says last about the world, now that it changed.
struct WorldNews {
  std::filesystem::path log;
  WorldLine line;
};

using FolderWatchOpener = std::function<Result<platform::FolderWatchHandle>()>;

// The folders to watch for these logs: each log's folder and its parent, so that a folder made
// again is seen; for a log whose folder does not stand yet, the nearest folder above it that
// does, so that its making is seen.
std::set<std::filesystem::path> folders_to_watch(const std::vector<std::filesystem::path>& logs);

// A thread of its own that watches the folders of the logs it is given and calls `on_news` (on
// that thread) when a log's last line of the game's own changes: a world opened, on another
// port, or closed. What a log says when it is first given is no news. Where the system gives no
// watch, or a folder cannot be watched, that is said once on the standard error stream and the
// logs are left to the supervisor's passes, which look at them anyway.
class GameLogWatch {
 public:
  explicit GameLogWatch(std::function<void(const WorldNews&)> on_news,
                        FolderWatchOpener open = platform::open_folder_watch);
  GameLogWatch(const GameLogWatch&) = delete;
  GameLogWatch& operator=(const GameLogWatch&) = delete;
  ~GameLogWatch();

  // Watches exactly these logs from now on (none: nothing is watched); returns once the watch
  // for them is set, so a line written after the call is news.
  void watch(std::vector<std::filesystem::path> logs);
  // True once every folder of the last logs given is watched.
  bool watching() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  platform::FolderWatchHandle watch_;  // outlives the thread, which waits on it
  std::thread thread_;
};

}  // namespace qm
