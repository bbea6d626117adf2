#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

void sync_folder(const std::filesystem::path& folder) {
  Fd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.fd >= 0) ::fsync(fd.fd);  // best effort: the rename itself has happened
}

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
  if (ec) return Error{ec.message(), ec.value()};
  return ok_status();
}

Status write_file_replacing(const std::filesystem::path& path, std::string_view data, FileKind kind,
                            WhenNoTempFile fallback) {
  std::filesystem::path folder = path.parent_path();
  std::string temp = (folder / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  int raw = ::mkostemp(temp.data(), O_CLOEXEC);
  if (raw < 0) {
    int err = errno;
    if (fallback == WhenNoTempFile::overwrite_in_place) return overwrite_in_place(path, data, kind);
    return os_error(err);
  }
  Fd fd(raw);
  auto fail = [&](int err) -> Status {
    ::unlink(temp.c_str());
    return os_error(err);
  };
  if (::fchmod(fd.fd, mode_of(kind)) != 0) return fail(errno);
  if (Status s = write_all(fd.fd, data); !s) {
    ::unlink(temp.c_str());
    return s;
  }
  if (::fsync(fd.fd) != 0) return fail(errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
  sync_folder(folder);
  return ok_status();
}

}  // namespace qm::platform
