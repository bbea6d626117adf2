// Files and folders, per platform.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "mc-core/platform/handle.h"
#include "mc-core/base/result.h"

namespace qm::platform {

// True when an entry of that name stands in its folder, a symbolic link that leads nowhere
// included (the link is not followed).
bool entry_exists(const std::filesystem::path& path);

// The size of a regular file from its metadata alone (nothing is opened), or nothing when it
// cannot be read or is not a regular file.
std::optional<uint64_t> file_size(const std::filesystem::path& path);

// Last-write time as a signed count of 100-nanosecond intervals, or nothing when unreadable.
std::optional<int64_t> last_write_time(const std::filesystem::path& path);

// The readers below take only regular files: the open never waits (a named pipe with no writer
// or a device would block it), and a pipe, a device, a socket or a folder is refused with an
// error, as an unreadable file is. A symbolic link counts as what it leads to.

// The whole file, refused when it holds more than `max_bytes` bytes.
Result<std::string> read_whole_file(const std::filesystem::path& path, uint64_t max_bytes);

// Opens the file sharing read, write and delete access with other programs, takes its size
// from the open file and reads at most the last `max_bytes` bytes.
Result<std::string> read_file_tail(const std::filesystem::path& path, uint64_t max_bytes);

// The same into `buffer`, which the caller keeps from call to call: once it has grown to
// `max_bytes` no read allocates. The file's last write time comes from the same open file (as
// last_write_time counts it). A file or folder on the way that is not there is no error here
// but a tail marked `missing`: most of the paths a scan tries are absent, and an error's text
// costs more than the open that failed.
struct FileTail {
  std::string_view bytes;  // within `buffer`
  int64_t write_time = 0;
  bool missing = false;
};
Result<FileTail> read_file_tail_into(const std::filesystem::path& path, uint64_t max_bytes, std::vector<char>& buffer);

// Renames `from` to `to` only while nothing stands under `to`; when something does, fails
// with the system's "file exists" error and changes nothing.
Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// A stretch of a regular file: the bytes from an offset on, and the file's size at the open.
struct FileRange {
  std::string data;
  uint64_t size = 0;
};

// Reads at most `max_bytes` from `offset` on (nothing when the file is shorter), sharing the file
// like read_file_tail. Only a regular file is read: anything else is refused before any read.
Result<FileRange> read_file_range(const std::filesystem::path& path, uint64_t offset, uint64_t max_bytes);

// Creates the folder and every missing ancestor; folders that exist already are fine and stay
// as they are. Each folder made here is its owner's alone (mode 0700 on POSIX, as the XDG base
// folders want; on Windows an owner-only ACL that what it holds inherits): the data folder holds
// the token and the run's secret.
Status create_directories(const std::filesystem::path& path);

enum class FileKind {
  private_data,  // readable and writable by the owner only: it may hold a secret
  program,       // a program the owner runs
};

enum class WhenNoTempFile {
  fail,               // report the error of making the temporary file
  overwrite_in_place  // write the file itself instead
};

enum class Flush {
  to_disk,    // a crash or power loss leaves the old file or the new one whole
  not_needed  // a derived file, written anew before every use: the rename alone keeps readers
              // from ever seeing it half-written
};

// A file written in the folder of its final path, under no name where the system allows it (so
// that a killed process leaves nothing behind) or else under a temporary one; `commit` flushes it
// to disk (unless told it need not), names it and renames it into place. Dropped without a
// commit, it is removed.
//
// `commit_keeping_old` does the same, but first gives the file that stands under the path a
// second name, `old` (a file left under that name goes): the rename then frees nothing, and the
// caller removes `old` where nobody waits for it. Freeing a file takes milliseconds on some
// systems (on ext4 mounted with `discard`, a p90 of 14 ms, where the rest of a small file's commit
// takes a tenth of one). Nothing is written through the second name, and its removal removes a
// name only (on POSIX it is the entry itself: a symbolic link is not followed). Where none can be
// given (nothing stands there, a folder does, the file system has no such names), the commit is
// commit's. Either way, a crash at any moment leaves the old file or the new one whole under the
// path.
class ReplacingFile {
 public:
  static Result<ReplacingFile> create(const std::filesystem::path& path, FileKind kind, Flush flush = Flush::to_disk);
  ReplacingFile(ReplacingFile&& other) noexcept;
  ReplacingFile& operator=(ReplacingFile&&) = delete;
  ReplacingFile(const ReplacingFile&) = delete;
  ~ReplacingFile();

  Status append(std::string_view data);
  Status commit();
  Status commit_keeping_old(const std::filesystem::path& old);

 private:
  ReplacingFile() = default;
  NativeHandle handle_ = kNoHandle;
  std::filesystem::path path_, temp_;
  Flush flush_ = Flush::to_disk;
};

// Writes `data` so that a crash or power loss leaves either the old file or the new one whole:
// the bytes go to a temporary file in the same folder, are flushed to disk, and the temporary
// file is renamed over `path`. No partial file ever stands under `path`, except with
// `overwrite_in_place` when no temporary file can be made in the folder: then the file itself
// is given the kind's permissions and the room for the new contents before its first byte
// changes, so a full disk fails the write with the old contents whole. With Flush::not_needed
// nothing waits for the disk: readers still see the old file or the new one whole.
Status write_file_replacing(const std::filesystem::path& path, std::string_view data, FileKind kind,
                            WhenNoTempFile fallback, Flush flush = Flush::to_disk);

// True when `path` is a regular file of this user's that holds exactly `data` and that nobody
// else may read or write: writing `data` there as private data would change nothing.
bool private_file_holds(const std::filesystem::path& path, std::string_view data);

}  // namespace qm::platform
