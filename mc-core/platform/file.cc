/*
 * Makes folders, reads the end of a file and replaces a file's contents by combining smaller
 * platform calls. A folder found in place after a failed creation counts as success, and a
 * temporary file that cannot be made may lead to writing in place.
 */
#include "mc-core/platform/file.h"
#include "mc-core/platform/backend.h"

namespace qm::platform {

Status create_directories(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return ok_status();
  // The ancestors first, from the top: each one made is owner-only as well.
  const std::filesystem::path parent = path.parent_path();
  // A root is its own parent and a lone relative name has an empty one; both end the recursion.
  if (!parent.empty() && parent != path)
    if (Status s = platform::create_directories(parent); !s) return s;
  Status made = make_owner_only_folder(path);
  if (made || std::filesystem::is_directory(path, ec)) return ok_status();  // or made meanwhile
  return made;
}

Result<std::string> read_file_tail(const std::filesystem::path& path, uint64_t max_bytes) {
  std::vector<char> buffer;
  Result<FileTail> tail = read_file_tail_into(path, max_bytes, buffer);
  if (!tail) return tail.error();
  if (tail->missing) return Error{"文件不存在", std::make_error_code(std::errc::no_such_file_or_directory)};
  // Copied, because the view points into the local buffer.
  return std::string(tail->bytes);
}

Status write_file_replacing(const std::filesystem::path& path, std::string_view data, FileKind kind,
                            WhenNoTempFile fallback, Flush flush) {
  Result<ReplacingFile> file = ReplacingFile::create(path, kind, flush);
  if (!file) {
    if (fallback == WhenNoTempFile::overwrite_in_place) return overwrite_in_place(path, data, kind);
    return file.error();
  }
  // Returning before the commit drops the temporary file, and `path` keeps its old contents.
  if (Status s = file->append(data); !s) return s;
  return file->commit();
}

}  // namespace qm::platform
