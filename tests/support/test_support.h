// Small helpers shared by the tests (the platform layer's too): temporary folders, the data
// folder, environment overrides, files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>

#include "tests/support/support.h"

namespace qm::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      path_ = std::filesystem::temp_directory_path() / ("qm-test-" + std::to_string(random()));
      std::error_code ec;
      if (!std::filesystem::create_directory(path_, ec)) continue;
      std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);  // the owner's alone
      return;
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets or unsets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name), old_(get_env(name)) {
    set_env(name_, value);
  }
  ~ScopedEnv() { set_env(name_, old_); }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Bytes that no compression shrinks, the same on every run: an archive of them is as large as
// they are.
inline std::string incompressible_bytes(size_t size) {
  std::string out(size, '\0');
  uint32_t x = 2463534242u;  // xorshift32
  for (char& c : out) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// A fresh folder that is the user's data folder (APPDATA) for the life of the object: the
// program's settings, its client and the launcher's logs go below it.
class DataFolder : public TempDir {
 private:
  ScopedEnv appdata_{"APPDATA", path().string()};
};

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every file under `root` whose bytes hold `secret`.
inline std::vector<std::filesystem::path> files_holding(const std::filesystem::path& root, const std::string& secret) {
  std::vector<std::filesystem::path> found;
  for (auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    if (read_text(entry.path()).find(secret) != std::string::npos) found.push_back(entry.path());
  }
  return found;
}

// The bytes in hexadecimal, two digits each ("%02x" or "%02X").
inline std::string hex(std::string_view bytes, bool upper = false) {
  std::string out;
  char b[4];
  for (unsigned char c : bytes) {
    snprintf(b, sizeof b, upper ? "%02X" : "%02x", c);
    out += b;
  }
  return out;
}

}  // namespace qm::test
