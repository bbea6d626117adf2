// Watching folders for changes to what they hold, per platform.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <vector>

#include "mc-core/base/result.h"

namespace qm::platform {

// An open watch of some folders, each without its subfolders: a file made, written, renamed or
// removed in one of them, a folder made or removed there, or the folder itself removed or
// renamed is a change. One thread arms and waits; any thread may interrupt its wait.
struct FolderWatch;
struct FolderWatchCloser {
  void operator()(FolderWatch* watch) const;
};
using FolderWatchHandle = std::unique_ptr<FolderWatch, FolderWatchCloser>;

// A watch of no folder yet, or the system's reason why it gives none.
Result<FolderWatchHandle> open_folder_watch();

// From now on exactly these folders are watched; a folder already watched stays armed, and one
// removed since it was watched is armed anew. The folders that could not be watched (missing,
// or past the system's limit).
std::vector<std::filesystem::path> watch_folders(FolderWatch& watch, const std::set<std::filesystem::path>& folders);

enum class WatchWait {
  changed,      // a watched folder changed (every change so far is taken with it)
  timed_out,    // nothing changed within the time given
  interrupted,  // interrupt_folder_watch was called
};
WatchWait wait_for_change(FolderWatch& watch, std::chrono::milliseconds timeout);

// Ends the current wait, or the next one at once when none is under way.
void interrupt_folder_watch(FolderWatch& watch);

}  // namespace qm::platform
