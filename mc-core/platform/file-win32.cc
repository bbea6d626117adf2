#include "mc-core/platform/file.h"
#include "mc-core/platform/backend.h"

#include <windows.h>
#include <aclapi.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "mc-core/platform/error.h"
#include "mc-core/platform/owner_only-win32.h"

namespace qm::platform {
namespace {

HANDLE raw(NativeHandle h) { return reinterpret_cast<HANDLE>(h); }
NativeHandle opaque(HANDLE h) { return reinterpret_cast<NativeHandle>(h); }

Error last_error() { return os_error(static_cast<int>(GetLastError())); }

// Closes a handle when it goes out of scope.
struct OwnedHandle {
  HANDLE h = INVALID_HANDLE_VALUE;
  explicit OwnedHandle(HANDLE handle) : h(handle) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

// Other programs may read, write, rename and delete the file while we hold it open, as they
// can on POSIX: a launcher keeps writing its log while we read it.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE open_for_reading(const std::filesystem::path& path) {
  return CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Why a path could not be opened for reading: a folder is named as POSIX names it (the system
// itself only says that access is denied), anything else in the system's words.
Error open_failure(const std::filesystem::path& path) {
  DWORD e = GetLastError();
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
    return Error{"不是普通文件，而是文件夹"};
  return os_error(static_cast<int>(e));
}

// Only a file on disk is read: a named pipe or a console device would block or never end.
Status ensure_disk_file(HANDLE h) {
  DWORD type = GetFileType(h);
  if (type == FILE_TYPE_DISK) return ok_status();
  return Error{std::string("不是普通文件，而是") + (type == FILE_TYPE_PIPE ? "命名管道" : "设备")};
}

// Reads until the end of the file or until `limit` bytes are in, whichever comes first.
Result<std::string> read_at_most(HANDLE h, uint64_t limit) {
  std::string out;
  char buffer[65536];
  while (out.size() < limit) {
    DWORD want = static_cast<DWORD>(std::min<uint64_t>(sizeof buffer, limit - out.size()));
    DWORD n = 0;
    if (!ReadFile(h, buffer, want, &n, nullptr)) return last_error();
    if (n == 0) break;
    out.append(buffer, n);
  }
  return out;
}

Error too_large(uint64_t max_bytes) {
  return Error{"文件超过 " + std::to_string(max_bytes) + " 字节", std::error_code(ERROR_FILE_TOO_LARGE, os_category())};
}

Status write_all(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    DWORD piece = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD n = 0;
    if (!WriteFile(h, data.data(), piece, &n, nullptr)) return last_error();
    if (n == 0) return os_error(ERROR_WRITE_FAULT);  // a write that stores nothing
    data.remove_prefix(n);
  }
  return ok_status();
}

// Creates a file with the kind's access rights: owner-only for private data, the folder's
// inherited rights for a program.
HANDLE create_file(const std::filesystem::path& path, DWORD access, DWORD disposition, FileKind kind) {
  OwnerOnly owner_only;
  SECURITY_ATTRIBUTES* attributes = nullptr;
  if (kind == FileKind::private_data) {
    if (!owner_only.build()) return INVALID_HANDLE_VALUE;
    attributes = owner_only.attributes();
  }
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ, attributes, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool set_delete_on_close(HANDLE h, bool on) {
  FILE_DISPOSITION_INFO info{};
  info.DeleteFile = on;
  return SetFileInformationByHandle(h, FileDispositionInfo, &info, sizeof info);
}

// Renames the open file over `target` (the handle needs DELETE access).
bool rename_over(HANDLE h, const std::filesystem::path& target) {
  std::error_code ec;
  std::wstring name = std::filesystem::absolute(target, ec).native();  // no root folder handle is given
  if (ec) name = target.native();
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + (name.size() + 1) * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::copy(name.begin(), name.end(), info->FileName);
  return SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(buffer.size()));
}

std::filesystem::path folder_of(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(L".");
}

// Gives the file under `path` the second name `old`; nothing when that cannot be done (no such
// names on FAT, say).
void link_aside(const std::filesystem::path& path, const std::filesystem::path& old) {
  if (CreateHardLinkW(old.c_str(), path.c_str(), nullptr) || GetLastError() != ERROR_ALREADY_EXISTS) return;
  DeleteFileW(old.c_str());  // an old file whose removal never came (the program ended first)
  (void)CreateHardLinkW(old.c_str(), path.c_str(), nullptr);
}

Status seek_to(HANDLE h, LONGLONG offset) {
  LARGE_INTEGER at{};
  at.QuadPart = offset;
  return SetFilePointerEx(h, at, nullptr, FILE_BEGIN) ? ok_status() : Status(last_error());
}

}  // namespace

// The last resort when no second file can be made in the folder. Nothing is cut or written over
// before the new contents have their room: a file that grows gets its new tail first (a full disk
// fails there, and the tail is cut off again: the old contents stay whole; a mere move of its
// end would reserve nothing on a sparse file), then the start is written over, and only then is
// the rest cut off.
Status make_owner_only_folder(const std::filesystem::path& path) {
  OwnerOnly owner_only;
  if (!owner_only.build(OwnerOnly::Inherit::by_contents)) return last_error();
  if (CreateDirectoryW(path.c_str(), owner_only.attributes())) return ok_status();
  const DWORD e = GetLastError();
  // A file where a folder should be: the path cannot lead through it.
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (e == ERROR_ALREADY_EXISTS && attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY))
    return os_error(ERROR_DIRECTORY);
  return os_error(static_cast<int>(e));
}

Status overwrite_in_place(const std::filesystem::path& path, std::string_view data, FileKind kind) {
  OwnedHandle h(create_file(path, GENERIC_WRITE | READ_CONTROL | WRITE_DAC, OPEN_ALWAYS, kind));
  if (h.h == INVALID_HANDLE_VALUE) return open_failure(path);
  bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
  if (Status s = ensure_disk_file(h.h); !s) return s;
  // An existing file keeps its rights when opened: give it the kind's, it may hold a secret.
  if (existed && kind == FileKind::private_data) {
    OwnerOnly owner_only;
    if (!owner_only.build()) return last_error();
    DWORD e = SetSecurityInfo(h.h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, owner_only.acl(), nullptr);
    if (e != ERROR_SUCCESS) return os_error(static_cast<int>(e));
  }
  LARGE_INTEGER size;
  if (!GetFileSizeEx(h.h, &size)) return last_error();
  auto old_size = static_cast<size_t>(size.QuadPart);
  if (data.size() > old_size) {
    if (Status s = seek_to(h.h, size.QuadPart); !s) return s;
    if (Status s = write_all(h.h, data.substr(old_size)); !s) {
      if (seek_to(h.h, size.QuadPart)) SetEndOfFile(h.h);
      return s;
    }
  }
  if (Status s = seek_to(h.h, 0); !s) return s;
  if (Status s = write_all(h.h, data.substr(0, std::min(old_size, data.size()))); !s) return s;
  if (Status s = seek_to(h.h, static_cast<LONGLONG>(data.size())); !s) return s;
  if (!SetEndOfFile(h.h)) return last_error();
  if (!FlushFileBuffers(h.h)) return last_error();
  return ok_status();
}

std::optional<uint64_t> file_size(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  if (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) return std::nullopt;
  return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::optional<int64_t> last_write_time(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  // 100-nanosecond intervals since 1601, as the system counts them.
  return static_cast<int64_t>((static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                              data.ftLastWriteTime.dwLowDateTime);
}

bool entry_exists(const std::filesystem::path& path) {
  // The attributes of a symbolic link (a reparse point) are its own: it is not followed.
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

Result<std::string> read_whole_file(const std::filesystem::path& path, uint64_t max_bytes) {
  OwnedHandle h(open_for_reading(path));
  if (h.h == INVALID_HANDLE_VALUE) return open_failure(path);
  if (Status s = ensure_disk_file(h.h); !s) return s.error();
  LARGE_INTEGER size;
  if (!GetFileSizeEx(h.h, &size)) return last_error();
  if (static_cast<uint64_t>(size.QuadPart) > max_bytes) return too_large(max_bytes);
  // One byte past the bound tells a file that grew since the size was read from one that fits.
  Result<std::string> text = read_at_most(h.h, max_bytes + 1);
  if (text && text->size() > max_bytes) return too_large(max_bytes);
  return text;
}

Result<FileTail> read_file_tail_into(const std::filesystem::path& path, uint64_t max_bytes, std::vector<char>& buffer) {
  OwnedHandle h(open_for_reading(path));
  if (h.h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return FileTail{{}, 0, true};
    return open_failure(path);
  }
  if (Status s = ensure_disk_file(h.h); !s) return s.error();
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h.h, &info)) return last_error();
  uint64_t length = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  // The tail as the size read gives it: a file that grows meanwhile gives no more.
  const auto want = static_cast<size_t>(std::min(length, max_bytes));
  if (length > want) {
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(length - want);
    if (!SetFilePointerEx(h.h, at, nullptr, FILE_BEGIN)) return last_error();
  }
  if (buffer.size() < want) buffer.resize(want);
  size_t got = 0;
  while (got < want) {
    DWORD piece = static_cast<DWORD>(std::min<size_t>(want - got, 1u << 30));
    DWORD n = 0;
    if (!ReadFile(h.h, buffer.data() + got, piece, &n, nullptr)) return last_error();
    if (n == 0) break;
    got += n;
  }
  // 100-nanosecond intervals since 1601, as last_write_time counts them.
  auto written = static_cast<int64_t>((static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                      info.ftLastWriteTime.dwLowDateTime);
  return FileTail{std::string_view(buffer.data(), got), written};
}

Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING the system refuses a taken name (ERROR_ALREADY_EXISTS).
  if (!MoveFileExW(from.c_str(), to.c_str(), 0)) return last_error();
  return ok_status();
}

Result<FileRange> read_file_range(const std::filesystem::path& path, uint64_t offset, uint64_t max_bytes) {
  OwnedHandle h(open_for_reading(path));
  if (h.h == INVALID_HANDLE_VALUE) return open_failure(path);
  if (Status s = ensure_disk_file(h.h); !s) return s.error();
  LARGE_INTEGER size;
  if (!GetFileSizeEx(h.h, &size)) return last_error();
  FileRange range;
  range.size = static_cast<uint64_t>(size.QuadPart);
  char buffer[65536];
  while (range.data.size() < max_bytes) {
    DWORD want = static_cast<DWORD>(std::min<uint64_t>(sizeof buffer, max_bytes - range.data.size()));
    uint64_t at = offset + range.data.size();
    OVERLAPPED where{};  // a read at this offset, whatever the handle's own position
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD n = 0;
    if (!ReadFile(h.h, buffer, want, &n, &where)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return last_error();
    }
    if (n == 0) break;
    range.data.append(buffer, n);
  }
  return range;
}

// The temporary file is marked for deletion as soon as it exists, so that a process killed
// while writing leaves nothing behind: the system deletes it when the last handle goes. The
// commit clears the mark and renames it into place. (A file opened with
// FILE_FLAG_DELETE_ON_CLOSE stays doomed whatever is done later: it would be deleted at the
// close even after the rename, taking the replaced file with it.)
Result<ReplacingFile> ReplacingFile::create(const std::filesystem::path& path, FileKind kind, Flush flush) {
  static std::atomic<unsigned> serial{0};
  std::wstring stem = (folder_of(path) / (L"." + path.filename().native() + L".tmp-")).native();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path temp = stem + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(serial++);
    HANDLE h = create_file(temp, GENERIC_WRITE | DELETE, CREATE_NEW, kind);
    if (h == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_EXISTS) continue;
      return last_error();
    }
    if (!set_delete_on_close(h, true)) {
      Error e = last_error();
      CloseHandle(h);
      DeleteFileW(temp.c_str());
      return e;
    }
    ReplacingFile file;
    file.handle_ = opaque(h);
    file.path_ = path;
    file.temp_ = temp;
    file.flush_ = flush;
    return file;
  }
  return os_error(ERROR_FILE_EXISTS);
}

ReplacingFile::ReplacingFile(ReplacingFile&& other) noexcept
    : handle_(other.handle_), path_(std::move(other.path_)), temp_(std::move(other.temp_)), flush_(other.flush_) {
  other.handle_ = kNoHandle;
  other.temp_.clear();
}

ReplacingFile::~ReplacingFile() {
  if (handle_ != kNoHandle) CloseHandle(raw(handle_));  // still marked: the system deletes it
}

Status ReplacingFile::append(std::string_view data) { return write_all(raw(handle_), data); }

Status ReplacingFile::commit() { return commit_keeping_old({}); }

Status ReplacingFile::commit_keeping_old(const std::filesystem::path& old) {
  HANDLE h = raw(handle_);
  if (flush_ == Flush::to_disk && !FlushFileBuffers(h)) return last_error();
  if (!set_delete_on_close(h, false)) return last_error();
  if (!old.empty()) link_aside(path_, old);
  if (!rename_over(h, path_)) {
    Error e = last_error();
    set_delete_on_close(h, true);                // the drop removes it, as before
    if (!old.empty()) DeleteFileW(old.c_str());  // a second name of the file that stays: frees nothing
    return e;
  }
  CloseHandle(h);
  handle_ = kNoHandle;
  temp_.clear();
  return ok_status();
}

// The file's access rights are not compared here (its ACL may let others in): it is always
// written, which gives it owner-only rights.
bool private_file_holds(const std::filesystem::path&, std::string_view) { return false; }

}  // namespace qm::platform
