// Files and folders, per platform.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/handle.h"
#include "result.h"

namespace qm::platform {

// True when the path's metadata can be read (a file, a folder or anything else).
bool path_exists(const std::filesystem::path& path);

// Last-write time as a signed count of 100-nanosecond intervals, or nothing when unreadable.
std::optional<int64_t> last_write_time(const std::filesystem::path& path);

Result<std::string> read_whole_file(const std::filesystem::path& path);

// Opens the file sharing read, write and delete access with other programs, takes its size
// from the open file and reads at most the last `max_bytes` bytes.
Result<std::string> read_file_tail(const std::filesystem::path& path, uint64_t max_bytes);

// Creates the folder and every missing ancestor; folders that exist already are fine.
Status create_directories(const std::filesystem::path& path);

enum class FileKind {
  private_data,  // readable and writable by the owner only: it may hold a secret
  program,       // a program the owner runs
};

enum class WhenNoTempFile {
  fail,              // report the error of making the temporary file
  overwrite_in_place // write the file itself instead
};

// A file written in the folder of its final path, under no name where the system allows it (so
// that a killed process leaves nothing behind) or else under a temporary one; `commit` flushes it
// to disk, names it and renames it into place. Dropped without a commit, it is removed.
class ReplacingFile {
 public:
  static Result<ReplacingFile> create(const std::filesystem::path& path, FileKind kind);
  ReplacingFile(ReplacingFile&& other) noexcept;
  ReplacingFile& operator=(ReplacingFile&&) = delete;
  ReplacingFile(const ReplacingFile&) = delete;
  ~ReplacingFile();

  Status append(std::string_view data);
  Status commit();

 private:
  ReplacingFile() = default;
  NativeHandle handle_ = kNoHandle;
  std::filesystem::path path_, temp_;
};

// Writes `data` so that a crash or power loss leaves either the old file or the new one whole:
// the bytes go to a temporary file in the same folder, are flushed to disk, and the temporary
// file is renamed over `path`. No partial file ever stands under `path`, except with
// `overwrite_in_place` when no temporary file can be made in the folder.
Status write_file_replacing(const std::filesystem::path& path, std::string_view data, FileKind kind,
                            WhenNoTempFile fallback);

}  // namespace qm::platform
