// Looking at the machine's processes from the tests.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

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

// Ids of live (not zombie) processes whose program is `program`.
inline std::vector<int> processes_running(const std::filesystem::path& program) {
  std::vector<int> found;
  DIR* proc = opendir("/proc");
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink(std::string("/proc/") + e->d_name + "/exe", ec);
    if (ec || exe != program) continue;
    std::string s = read_proc_file(std::string("/proc/") + e->d_name + "/stat");
    if (!s.empty() && s.find(") Z") == std::string::npos) found.push_back(std::atoi(e->d_name));
  }
  closedir(proc);
  return found;
}

}  // namespace qm::test
