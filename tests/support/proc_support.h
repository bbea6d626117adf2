// Looking at the machine's processes from the tests.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "tests/support/support.h"

namespace qm::test {

// A file under /proc, read with plain reads: its process may vanish in the middle, which makes
// a read fail with ESRCH (and a stream's buffer throw). Empty when it cannot be read.
inline std::string read_proc_file(const std::string& path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  close(fd);
  return out;
}

// Ids of the live processes running a program: test::processes_running in support.h.

}  // namespace qm::test
