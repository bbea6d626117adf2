#include "mc-core/log_watch.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "mc-core/platform/env.h"
#include "mc-core/platform/file.h"

namespace qm {

using namespace std::chrono_literals;

namespace {

// Long enough to cost nothing; it rearms a folder that went and came back unseen.
constexpr std::chrono::milliseconds kRecheck = 30s;
// One more look this long after a change: a write that came while the change was being taken
// is not left for kRecheck, whatever the system's notifications make of it.
constexpr std::chrono::milliseconds kLookAgain = 250ms;

// What tells a log changed without reading it.
struct FileFacts {
  std::optional<uint64_t> size;
  std::optional<int64_t> written;
  bool operator==(const FileFacts&) const = default;
};

FileFacts facts_of(const std::filesystem::path& log) {
  return {platform::file_size(log), platform::last_write_time(log)};
}

struct LogSeen {
  FileFacts facts;
  std::optional<WorldLine> line;
};

void say_not_watched(const std::string& why) {
  std::fprintf(stderr, "quillmarsh-mc: the game's logs are not watched (%s); each pass looks at them\n", why.c_str());
}

}  // namespace

struct GameLogWatch::Shared {
  std::mutex lock;
  std::condition_variable armed;            // rung when the thread has set the watch for the logs given
  std::vector<std::filesystem::path> logs;  // guarded
  uint64_t given = 0, taken = 0;            // guarded: how many lists were given, and the last one armed
  bool stop = false;                        // guarded
  std::atomic<bool> watching{false};
};

std::set<std::filesystem::path> folders_to_watch(const std::vector<std::filesystem::path>& logs) {
  std::set<std::filesystem::path> folders;
  for (const std::filesystem::path& log : logs) {
    std::filesystem::path folder = log.parent_path();
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) {
      folders.insert(folder);
      if (folder.has_parent_path() && folder.parent_path() != folder) folders.insert(folder.parent_path());
      continue;
    }
    while (folder.has_parent_path() && folder.parent_path() != folder && !std::filesystem::is_directory(folder, ec))
      folder = folder.parent_path();
    if (std::filesystem::is_directory(folder, ec)) folders.insert(folder);
  }
  return folders;
}

namespace {

void run_watch(std::shared_ptr<GameLogWatch::Shared> shared, platform::FolderWatch* watch,
               std::function<void(const WorldNews&)> on_news) {
  std::map<std::filesystem::path, LogSeen> seen;
  bool told = false;
  std::chrono::milliseconds wait = kRecheck;
  for (;;) {
    uint64_t taking = 0;
    {
      std::lock_guard lock(shared->lock);
      if (shared->stop) return;
      if (shared->given != shared->taken) {
        taking = shared->given;
        std::map<std::filesystem::path, LogSeen> kept;
        for (const std::filesystem::path& log : shared->logs)
          kept[log] = seen.count(log) ? seen[log] : LogSeen{facts_of(log), read_last_world_line(log)};
        seen = std::move(kept);
      }
    }
    // Set before the logs are looked at below: a line written since a log was first read is
    // seen by that look, one written later by the wait.
    std::vector<std::filesystem::path> logs;
    for (const auto& [log, s] : seen) logs.push_back(log);
    // A folder made while the watch was being set is in none that is watched: set it again
    // until the folders stand still.
    std::set<std::filesystem::path> folders = folders_to_watch(logs), armed;
    std::vector<std::filesystem::path> refused;
    for (int round = 0; round < 8 && folders != armed; ++round) {
      refused = platform::watch_folders(*watch, folders);
      armed = std::exchange(folders, folders_to_watch(logs));
    }
    shared->watching = refused.empty();
    if (taking) {
      {
        std::lock_guard lock(shared->lock);
        shared->taken = taking;
      }
      shared->armed.notify_all();
    }
    if (!refused.empty() && !told) {
      say_not_watched("cannot watch " + platform::path_to_utf8(refused.front()));
      told = true;
    }
    for (auto& [log, s] : seen) {
      FileFacts now = facts_of(log);
      if (now == s.facts) continue;
      s.facts = now;
      std::optional<WorldLine> line = read_last_world_line(log);
      if (line == s.line) continue;
      s.line = line;
      if (line) on_news({log, *line});
    }
    wait = platform::wait_for_change(*watch, wait) == platform::WatchWait::changed ? kLookAgain : kRecheck;
  }
}

}  // namespace

GameLogWatch::GameLogWatch(std::function<void(const WorldNews&)> on_news, FolderWatchOpener open)
    : shared_(std::make_shared<Shared>()) {
  Result<platform::FolderWatchHandle> watch = open();
  if (!watch) {
    say_not_watched(watch.error().message);
    return;
  }
  watch_ = std::move(*watch);
  thread_ = std::thread(run_watch, shared_, watch_.get(), std::move(on_news));
}

GameLogWatch::~GameLogWatch() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(shared_->lock);
    shared_->stop = true;
  }
  platform::interrupt_folder_watch(*watch_);
  thread_.join();
}

void GameLogWatch::watch(std::vector<std::filesystem::path> logs) {
  if (!thread_.joinable()) return;
  std::unique_lock lock(shared_->lock);
  if (logs == shared_->logs) return;
  shared_->logs = std::move(logs);
  const uint64_t mine = ++shared_->given;
  platform::interrupt_folder_watch(*watch_);
  shared_->armed.wait(lock, [&] { return shared_->taken >= mine; });
}

bool GameLogWatch::watching() const { return shared_->watching; }

}  // namespace qm
