// A lock file that only one process at a time can hold, per platform. The system lets go of
// it when its process ends in any way, so a process that died leaves nothing that blocks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mc-core/platform/handle.h"
#include "mc-core/base/result.h"

namespace qm::platform {

class HeldLock {
 public:
  HeldLock(HeldLock&& other) noexcept : handle_(other.handle_) { other.handle_ = kNoHandle; }
  HeldLock& operator=(HeldLock&&) = delete;
  HeldLock(const HeldLock&) = delete;
  ~HeldLock();  // lets go of the lock

  // Replaces what the file holds, for processes that find the lock taken to read.
  Status replace_contents(std::string_view data);

 private:
  friend Result<std::optional<HeldLock>> try_lock_file(const std::filesystem::path& path);
  explicit HeldLock(NativeHandle handle) : handle_(handle) {}
  NativeHandle handle_ = kNoHandle;
};

// Opens the file, creating it readable and writable by the owner only, and takes its lock
// without waiting: the held lock, or nothing when another process holds it. The handle is
// never inherited by child processes, which may outlive the program.
Result<std::optional<HeldLock>> try_lock_file(const std::filesystem::path& path);

// What the holder wrote, read while it holds the lock (at most `max_bytes`).
Result<std::string> read_lock_file(const std::filesystem::path& path, uint64_t max_bytes);

}  // namespace qm::platform
