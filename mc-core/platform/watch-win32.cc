#include "mc-core/platform/watch.h"

#include <windows.h>

#include <algorithm>
#include <map>

#include "mc-core/platform/error.h"

namespace qm::platform {

// One change notification per folder and an event that interrupts. A notification whose folder
// went away is closed and forgotten, so the next watch_folders arms it again once it stands anew.
struct FolderWatch {
  HANDLE interrupt = nullptr;
  std::map<std::filesystem::path, HANDLE> watched;
};

namespace {

constexpr DWORD kChanges = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_SIZE |
                           FILE_NOTIFY_CHANGE_LAST_WRITE;
// WaitForMultipleObjects takes at most 64 handles; one of them is the interrupt.
constexpr size_t kMostFolders = MAXIMUM_WAIT_OBJECTS - 1;

bool folder_stands(const std::filesystem::path& folder) {
  DWORD attributes = GetFileAttributesW(folder.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

void FolderWatchCloser::operator()(FolderWatch* watch) const {
  for (auto& [folder, handle] : watch->watched) FindCloseChangeNotification(handle);
  if (watch->interrupt) CloseHandle(watch->interrupt);
  delete watch;
}

Result<FolderWatchHandle> open_folder_watch() {
  FolderWatchHandle watch(new FolderWatch);
  watch->interrupt = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!watch->interrupt) return os_error(static_cast<int>(GetLastError()));
  return watch;
}

std::vector<std::filesystem::path> watch_folders(FolderWatch& watch, const std::set<std::filesystem::path>& folders) {
  for (auto it = watch.watched.begin(); it != watch.watched.end();) {
    if (folders.count(it->first)) {
      ++it;
      continue;
    }
    FindCloseChangeNotification(it->second);
    it = watch.watched.erase(it);
  }
  std::vector<std::filesystem::path> refused;
  for (const std::filesystem::path& folder : folders) {
    if (watch.watched.count(folder)) continue;
    HANDLE h = watch.watched.size() < kMostFolders ? FindFirstChangeNotificationW(folder.c_str(), FALSE, kChanges)
                                                   : INVALID_HANDLE_VALUE;
    if (h == INVALID_HANDLE_VALUE)
      refused.push_back(folder);
    else
      watch.watched[folder] = h;
  }
  return refused;
}

WatchWait wait_for_change(FolderWatch& watch, std::chrono::milliseconds timeout) {
  std::vector<HANDLE> handles{watch.interrupt};
  std::vector<std::filesystem::path> folders{{}};
  for (const auto& [folder, handle] : watch.watched) {
    handles.push_back(handle);
    folders.push_back(folder);
  }
  DWORD rc = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE,
                                    static_cast<DWORD>(std::max<int64_t>(0, timeout.count())));
  if (rc == WAIT_OBJECT_0) return WatchWait::interrupted;
  if (rc <= WAIT_OBJECT_0 || rc >= WAIT_OBJECT_0 + handles.size()) return WatchWait::timed_out;
  // Every folder that has news is rearmed, not only the first the wait named.
  for (size_t i = 1; i < handles.size(); ++i) {
    if (WaitForSingleObject(handles[i], 0) != WAIT_OBJECT_0) continue;
    if (!FindNextChangeNotification(handles[i]) || !folder_stands(folders[i])) {
      FindCloseChangeNotification(handles[i]);
      watch.watched.erase(folders[i]);
    }
  }
  return WatchWait::changed;
}

void interrupt_folder_watch(FolderWatch& watch) { SetEvent(watch.interrupt); }

}  // namespace qm::platform
