#include "mc-core/platform/file.h"
#include "mc-core/platform/backend.h"
#include "mc-core/platform/error.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>

namespace qm::platform {
namespace {

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

const char* kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "命名管道";
  if (S_ISCHR(mode)) return "字符设备";
  if (S_ISBLK(mode)) return "块设备";
  if (S_ISDIR(mode)) return "文件夹";
  if (S_ISSOCK(mode)) return "套接字";
  return "未知类型的文件";
}

Error not_regular(mode_t mode) { return Error{std::string("不是普通文件，而是") + kind_of(mode)}; }

// Opens without waiting: with O_NONBLOCK the open of a named pipe that has no writer, or of a
// device, returns at once instead of blocking. Only a regular file is kept; for it the flag is
// cleared, so that reads and writes behave as usual.
Result<int> open_regular(const std::filesystem::path& path, int flags, mode_t mode, struct stat& st) {
  int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0) return os_error(errno);
  Fd guard(fd);
  if (::fstat(fd, &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return not_regular(st.st_mode);
  int status = ::fcntl(fd, F_GETFL);
  if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) return os_error(errno);
  guard.fd = -1;
  return fd;
}

Status write_all(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return os_error(EIO);  // a write that stores nothing
    done += static_cast<size_t>(n);
  }
  return ok_status();
}

// Reads until the end of the file or until `limit` bytes are in, whichever comes first.
Result<std::string> read_at_most(int fd, uint64_t limit) {
  std::string out;
  char buffer[65536];
  while (out.size() < limit) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, limit - out.size()));
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

Error too_large(uint64_t max_bytes) {
  return Error{"文件超过 " + std::to_string(max_bytes) + " 字节", std::error_code(EFBIG, os_category())};
}

mode_t mode_of(FileKind kind) { return kind == FileKind::program ? 0755 : 0600; }

std::filesystem::path folder_of(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

void sync_folder(const std::filesystem::path& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.fd >= 0) ::fsync(fd.fd);  // best effort: the rename itself has happened
}

std::string temp_name_for(const std::filesystem::path& path) {
  return (folder_of(path) / ("." + path.filename().string() + ".tmp-")).string();
}

#ifdef O_TMPFILE
// A file with no name until it is complete: a process killed while writing leaves nothing
// behind (a named temporary file would stay, as large as what was written). Naming it later goes
// through /proc/self/fd, so it is only used where that is mounted.
int open_unnamed(const std::filesystem::path& path) {
  static const bool proc_fds = ::access("/proc/self/fd", X_OK) == 0;
  if (!proc_fds) return -1;
  return ::open(folder_of(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
}

// Gives the unnamed file a fresh temporary name beside its target.
Result<std::string> name_unnamed(int fd, const std::filesystem::path& path) {
  static std::atomic<unsigned> serial{0};
  std::string from = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp = temp_name_for(path) + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) return temp;
    if (errno != EEXIST) return os_error(errno);
  }
  return os_error(EEXIST);
}
#endif

// Gives the entry under `path` the second name `old`; nothing when that cannot be done.
void link_aside(const std::filesystem::path& path, const std::filesystem::path& old) {
  if (::linkat(AT_FDCWD, path.c_str(), AT_FDCWD, old.c_str(), 0) == 0 || errno != EEXIST) return;
  ::unlink(old.c_str());  // an old file whose removal never came (the program ended first)
  (void)::linkat(AT_FDCWD, path.c_str(), AT_FDCWD, old.c_str(), 0);
}

}  // namespace

// The last resort when no second file can be made in the folder. Nothing is cut before the new
// contents have their room: the blocks are reserved first (a full disk fails there, the old
// contents whole), then written over from the start, and only then is the rest cut off.
Status make_owner_only_folder(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return ok_status();
  const int e = errno;
  // A file where a folder should be: the path cannot lead through it, as the system says of a
  // path below that file.
  struct stat st;
  if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return os_error(ENOTDIR);
  return os_error(e);
}

Status overwrite_in_place(const std::filesystem::path& path, std::string_view data, FileKind kind) {
  struct stat st;
  Result<int> opened = open_regular(path, O_WRONLY | O_CREAT, mode_of(kind), st);
  if (!opened) return opened.error();
  Fd fd(*opened);
  // An existing file keeps its mode through open(): give it the kind's, it may hold a secret.
  if (::fchmod(fd.fd, mode_of(kind)) != 0) return os_error(errno);
  if (!data.empty()) {
    if (int e = ::posix_fallocate(fd.fd, 0, static_cast<off_t>(data.size())); e != 0) {
      // A reservation that failed part-way may have grown the file: give back what it added.
      struct stat now;
      if (::fstat(fd.fd, &now) == 0 && now.st_size > st.st_size) (void)!::ftruncate(fd.fd, st.st_size);
      return os_error(e);
    }
  }
  if (Status s = write_all(fd.fd, data); !s) return s;
  if (::ftruncate(fd.fd, static_cast<off_t>(data.size())) != 0) return os_error(errno);
  if (::fsync(fd.fd) != 0) return os_error(errno);
  return ok_status();
}

std::optional<uint64_t> file_size(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

std::optional<int64_t> last_write_time(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 10'000'000 + st.st_mtim.tv_nsec / 100;
}

bool entry_exists(const std::filesystem::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

Result<std::string> read_whole_file(const std::filesystem::path& path, uint64_t max_bytes) {
  struct stat st;
  Result<int> opened = open_regular(path, O_RDONLY, 0, st);
  if (!opened) return opened.error();
  Fd fd(*opened);
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return too_large(max_bytes);
  // One byte past the bound tells a file that grew since fstat from one that fits.
  Result<std::string> text = read_at_most(fd.fd, max_bytes + 1);
  if (text && text->size() > max_bytes) return too_large(max_bytes);
  return text;
}

Result<FileTail> read_file_tail_into(const std::filesystem::path& path, uint64_t max_bytes, std::vector<char>& buffer) {
  // POSIX opens never lock others out, so sharing needs nothing here. O_NONBLOCK keeps a named
  // pipe or a device from blocking the open; on a regular file it changes no read, so it stays.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return FileTail{{}, 0, true};
    return os_error(errno);
  }
  Fd guard(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return not_regular(st.st_mode);
  // The tail as the size read gives it: a file that grows meanwhile gives no more.
  auto size = static_cast<uint64_t>(st.st_size);
  const auto want = static_cast<size_t>(std::min(size, max_bytes));
  if (buffer.size() < want) buffer.resize(want);
  auto at = static_cast<off_t>(size - want);
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::pread(fd, buffer.data() + got, want - got, at + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return FileTail{std::string_view(buffer.data(), got),
                  static_cast<int64_t>(st.st_mtim.tv_sec) * 10'000'000 + st.st_mtim.tv_nsec / 100};
}

Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return ok_status();
  if (errno != EINVAL && errno != ENOSYS) return os_error(errno);
    // EINVAL: this file system does not know the flag.
#endif
  // A new link claims the name only while it is free; then the old name goes. The link is made
  // to the entry itself, a symbolic link not followed.
  if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) return os_error(errno);
  if (::unlink(from.c_str()) != 0) {
    int e = errno;
    ::unlink(to.c_str());
    return os_error(e);
  }
  return ok_status();
}

Result<FileRange> read_file_range(const std::filesystem::path& path, uint64_t offset, uint64_t max_bytes) {
  // Non-blocking, so that a FIFO put in the file's place cannot hold the open.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.fd < 0) return os_error(errno);
  struct stat st;
  if (::fstat(fd.fd, &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return os_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  FileRange range;
  range.size = static_cast<uint64_t>(st.st_size);
  char buffer[65536];
  while (range.data.size() < max_bytes) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, max_bytes - range.data.size()));
    ssize_t n = ::pread(fd.fd, buffer, want, static_cast<off_t>(offset + range.data.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    range.data.append(buffer, static_cast<size_t>(n));
  }
  return range;
}

Result<ReplacingFile> ReplacingFile::create(const std::filesystem::path& path, FileKind kind, Flush flush) {
  ReplacingFile file;
  file.path_ = path;
  file.flush_ = flush;
#ifdef O_TMPFILE
  file.handle_ = open_unnamed(path);
#endif
  if (file.handle_ < 0) {
    std::string temp = temp_name_for(path) + "XXXXXX";
    file.handle_ = ::mkostemp(temp.data(), O_CLOEXEC);
    if (file.handle_ < 0) return os_error(errno);
    file.temp_ = temp;
  }
  if (::fchmod(file.handle_, mode_of(kind)) != 0) return os_error(errno);  // the drop removes it
  return file;
}

ReplacingFile::ReplacingFile(ReplacingFile&& other) noexcept
    : handle_(other.handle_), path_(std::move(other.path_)), temp_(std::move(other.temp_)), flush_(other.flush_) {
  other.handle_ = kNoHandle;
  other.temp_.clear();
}

ReplacingFile::~ReplacingFile() {
  if (handle_ >= 0) ::close(handle_);
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

Status ReplacingFile::append(std::string_view data) {
  off_t at = ::lseek(handle_, 0, SEEK_CUR);
  if (Status s = write_all(handle_, data); !s) return s;
#ifdef __linux__
  // Start writing this piece back now, so that the flush at the commit has less left to do.
  if (at >= 0 && flush_ == Flush::to_disk)
    (void)::sync_file_range(handle_, at, static_cast<off_t>(data.size()), SYNC_FILE_RANGE_WRITE);
#endif
  return ok_status();
}

Status ReplacingFile::commit() { return commit_keeping_old({}); }

Status ReplacingFile::commit_keeping_old(const std::filesystem::path& old) {
  if (flush_ == Flush::to_disk && ::fsync(handle_) != 0) return os_error(errno);
#ifdef O_TMPFILE
  if (temp_.empty()) {
    Result<std::string> named = name_unnamed(handle_, path_);
    if (!named) return named.error();
    temp_ = *named;
  }
#endif
  if (::close(handle_) != 0) {
    handle_ = kNoHandle;
    return os_error(errno);
  }
  handle_ = kNoHandle;
  if (!old.empty()) link_aside(path_, old);
  if (::rename(temp_.c_str(), path_.c_str()) != 0) {
    int e = errno;
    if (!old.empty()) ::unlink(old.c_str());  // a second name of the file that stays: frees nothing
    return os_error(e);
  }
  temp_.clear();
  if (flush_ == Flush::to_disk) sync_folder(folder_of(path_));
  return ok_status();
}

bool private_file_holds(const std::filesystem::path& path, std::string_view data) {
  struct stat st;
  Result<int> opened = open_regular(path, O_RDONLY, 0, st);
  if (!opened) return false;
  Fd fd(*opened);
  // Owner-only, as a private write leaves it: anything wider is written again, and narrowed.
  if (st.st_uid != ::geteuid() || (st.st_mode & 07777) != mode_of(FileKind::private_data)) return false;
  if (static_cast<uint64_t>(st.st_size) != data.size()) return false;
  Result<std::string> text = read_at_most(fd.fd, data.size() + 1);
  return text && *text == data;
}

}  // namespace qm::platform
