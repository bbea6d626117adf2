// Reads the kernel's own tables under /proc: no process is started.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/proctable.h"

namespace qm::platform {
namespace {

bool is_number(const char* s) {
  if (*s == '\0') return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// Same length and equal when ASCII letters are compared without case.
bool same_name(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string program_name(const std::string& pid) {
  char target[4096];
  ssize_t n = ::readlink(("/proc/" + pid + "/exe").c_str(), target, sizeof target);
  if (n > 0) {
    std::string path(target, static_cast<size_t>(n));
    if (path.size() > 10 && path.ends_with(" (deleted)")) path.resize(path.size() - 10);
    return path.substr(path.rfind('/') + 1);
  }
  std::ifstream comm("/proc/" + pid + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

template <class F>
void for_each_entry(const std::string& folder, F f) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (dirent* e = ::readdir(dir)) f(e->d_name);
  ::closedir(dir);
}

std::set<unsigned long> socket_inodes_of(const std::set<uint32_t>& pids) {
  std::set<unsigned long> inodes;
  for (uint32_t pid : pids) {
    std::string fds = "/proc/" + std::to_string(pid) + "/fd/";
    for_each_entry(fds, [&](const char* name) {
      if (!is_number(name)) return;
      char target[64];
      ssize_t n = ::readlink((fds + name).c_str(), target, sizeof target - 1);
      if (n <= 8) return;
      target[n] = '\0';
      if (std::string_view(target, 8) == "socket:[") inodes.insert(std::strtoul(target + 8, nullptr, 10));
    });
  }
  return inodes;
}

// Rows of /proc/net/tcp and tcp6: "sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...".
void add_listening_ports(const char* table, const std::set<unsigned long>& inodes, std::set<uint16_t>& ports) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    size_t i = 0;
    while (i < line.size() && fields.size() < 10) {
      while (i < line.size() && line[i] == ' ') ++i;
      size_t start = i;
      while (i < line.size() && line[i] != ' ') ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    if (fields.size() < 10 || fields[3] != "0A") continue;  // 0A: listening
    if (!inodes.count(std::strtoul(fields[9].c_str(), nullptr, 10))) continue;
    size_t colon = fields[1].rfind(':');
    if (colon == std::string::npos) continue;
    ports.insert(static_cast<uint16_t>(std::strtoul(fields[1].c_str() + colon + 1, nullptr, 16)));
  }
}

}  // namespace

std::set<uint32_t> java_process_ids() {
  std::set<uint32_t> pids;
  for_each_entry("/proc", [&](const char* name) {
    if (!is_number(name)) return;
    std::string program = program_name(name);
    if (same_name(program, "javaw") || same_name(program, "java"))
      pids.insert(static_cast<uint32_t>(std::strtoul(name, nullptr, 10)));
  });
  return pids;
}

std::set<uint16_t> listening_ports_of(const std::set<uint32_t>& process_ids) {
  std::set<uint16_t> ports;
  std::set<unsigned long> inodes = socket_inodes_of(process_ids);
  if (inodes.empty()) return ports;
  add_listening_ports("/proc/net/tcp", inodes, ports);
  add_listening_ports("/proc/net/tcp6", inodes, ports);
  return ports;
}

}  // namespace qm::platform
