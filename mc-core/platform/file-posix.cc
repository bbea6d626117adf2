#include "platform/file.h"
#include "platform/error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

Result<std::string> read_to_end(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

mode_t mode_of(FileKind kind) { return kind == FileKind::program ? 0755 : 0600; }

Status overwrite_in_place(const std::filesystem::path& path, std::string_view data, FileKind kind) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode_of(kind)));
  if (fd.fd < 0) return os_error(errno);
  if (Status s = write_all(fd.fd, data); !s) return s;
  if (::fsync(fd.fd) != 0) return os_error(errno);
  return ok_status();
}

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

}  // namespace

bool path_exists(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<int64_t> last_write_time(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 10'000'000 + st.st_mtim.tv_nsec / 100;
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return os_error(errno);
  return read_to_end(fd.fd);
}

Result<std::string> read_file_tail(const std::filesystem::path& path, uint64_t max_bytes) {
  // POSIX opens never lock others out, so sharing needs nothing here.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return os_error(errno);
  struct stat st;
  if (::fstat(fd.fd, &st) != 0) return os_error(errno);
  auto size = static_cast<uint64_t>(st.st_size);
  if (size > max_bytes &&
      ::lseek(fd.fd, static_cast<off_t>(size - max_bytes), SEEK_SET) == static_cast<off_t>(-1))
    return os_error(errno);
  return read_to_end(fd.fd);
}

Status create_directories(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return Error{ec.message(), ec};
  return ok_status();
}

Result<ReplacingFile> ReplacingFile::create(const std::filesystem::path& path, FileKind kind) {
  ReplacingFile file;
  file.path_ = path;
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
    : handle_(other.handle_), path_(std::move(other.path_)), temp_(std::move(other.temp_)) {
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
  if (at >= 0) (void)::sync_file_range(handle_, at, static_cast<off_t>(data.size()), SYNC_FILE_RANGE_WRITE);
#endif
  return ok_status();
}

Status ReplacingFile::commit() {
  if (::fsync(handle_) != 0) return os_error(errno);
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
  if (::rename(temp_.c_str(), path_.c_str()) != 0) return os_error(errno);
  temp_.clear();
  sync_folder(folder_of(path_));
  return ok_status();
}

Status write_file_replacing(const std::filesystem::path& path, std::string_view data, FileKind kind,
                            WhenNoTempFile fallback) {
  Result<ReplacingFile> file = ReplacingFile::create(path, kind);
  if (!file) {
    if (fallback == WhenNoTempFile::overwrite_in_place) return overwrite_in_place(path, data, kind);
    return file.error();
  }
  if (Status s = file->append(data); !s) return s;
  return file->commit();
}

}  // namespace qm::platform
