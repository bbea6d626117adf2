#include "platform/lockfile.h"

#include "platform/error.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file.h"

namespace qm::platform {

HeldLock::~HeldLock() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Status HeldLock::replace_contents(std::string_view data) {
  int fd = static_cast<int>(handle_);
  if (::ftruncate(fd, 0) != 0) return os_error(errno);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return os_error(EIO);
    done += static_cast<size_t>(n);
  }
  return ok_status();
}

Result<std::optional<HeldLock>> try_lock_file(const std::filesystem::path& path) {
  // No link is followed and nothing but a regular file is taken: the file will hold a secret.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) return os_error(errno);
  HeldLock lock(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return Error{"the lock file is not a regular file"};
  // A file left by an older copy with looser permissions is made owner-only again.
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) return os_error(errno);
  // flock, not fcntl's record locks: those belong to the process and vanish when any
  // descriptor of the file is closed, such as a reader's in this same process.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<HeldLock>();
    return os_error(errno);
  }
  return std::optional<HeldLock>(std::move(lock));
}

Result<std::string> read_lock_file(const std::filesystem::path& path, uint64_t max_bytes) {
  return read_whole_file(path, max_bytes);
}

}  // namespace qm::platform
