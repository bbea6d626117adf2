// Looking at the machine's processes from the tests.
#pragma once

#include <dirent.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qm::test {

// Ids of live (not zombie) processes whose program is `program`.
inline std::vector<int> processes_running(const std::filesystem::path& program) {
  std::vector<int> found;
  DIR* proc = opendir("/proc");
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink(std::string("/proc/") + e->d_name + "/exe", ec);
    if (ec || exe != program) continue;
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string s((std::istreambuf_iterator<char>(stat)), {});
    if (s.find(") Z") == std::string::npos) found.push_back(std::atoi(e->d_name));
  }
  closedir(proc);
  return found;
}

}  // namespace qm::test
