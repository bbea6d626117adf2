#include "mc-core/platform/lockfile.h"

#include "mc-core/platform/error.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "mc-core/platform/file.h"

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

namespace {

// Removes what stands at `path` when it is a link, a FIFO, a socket or a device: none of them
// is a lock, and none may be followed or opened. The folder's own flock serialises this, so
// that two starts that both found such a thing cannot remove a lock file the other has just
// made in its place.
Status remove_stray_entry(const std::filesystem::path& path) {
  int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return os_error(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }  // lets go of the folder's flock too
  } folder{dir};
  while (::flock(dir, LOCK_EX) != 0)
    if (errno != EINTR) return os_error(errno);
  struct stat st;
  std::string name = path.filename().string();
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? ok_status() : os_error(errno);
  if (S_ISREG(st.st_mode)) return ok_status();  // made meanwhile by another start
  if (S_ISDIR(st.st_mode)) return Error{"锁文件是一个文件夹"};
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return os_error(errno);
  return ok_status();
}

}  // namespace

Result<std::optional<HeldLock>> try_lock_file(const std::filesystem::path& path) {
  for (int attempt = 0;; ++attempt) {
    // No link is followed and nothing but a regular file is taken: the file will hold a secret.
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0 && errno != ELOOP) return os_error(errno);
    if (fd >= 0) {
      HeldLock lock(fd);
      struct stat st;
      if (::fstat(fd, &st) != 0) return os_error(errno);
      if (S_ISREG(st.st_mode)) {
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
    }
    // A link (ELOOP) or something else that is no file: replaced by a fresh file, once. A
    // lock that is not taken would let a second copy supervise the same client.
    if (attempt > 0) return Error{"锁文件不是普通文件，也无法替换"};
    if (Status removed = remove_stray_entry(path); !removed) return removed.error();
  }
}

Result<std::string> read_lock_file(const std::filesystem::path& path, uint64_t max_bytes) {
  return read_whole_file(path, max_bytes);
}

}  // namespace qm::platform
