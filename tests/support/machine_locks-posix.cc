#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "tests/support/machine_locks.h"

namespace qm::test {

void hold_machine_lock(const std::string& name) {
  std::error_code ec;
  const std::filesystem::path file = std::filesystem::temp_directory_path(ec) / ("quillmarsh-tests-" + name + ".lock");
  // Never closed: the lock goes with the process. Close-on-exec keeps it from the programs the
  // test starts, which may outlive it on purpose.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    std::perror(("the test lock " + file.string()).c_str());
    return;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return;
  std::fprintf(stderr, "waiting for another test run's test that holds %s\n", file.c_str());
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

}  // namespace qm::test
