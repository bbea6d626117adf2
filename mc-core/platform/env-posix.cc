#include "mc-core/platform/env.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <utf8.h>

namespace qm::platform {

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!utf8::is_valid(text.begin(), text.end())) return std::nullopt;
  return text;
}

std::optional<std::filesystem::path> executable_path() {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
  // readlink adds no terminator and cuts silently, so a result that fills the buffer may be
  // incomplete and is refused.
  if (n <= 0 || n == static_cast<ssize_t>(sizeof buffer)) return std::nullopt;
  return std::filesystem::path(std::string(buffer, static_cast<size_t>(n)));
}

std::optional<std::string> launcher_data_root() {
  // An APPDATA that is set but empty is still returned here, while user_data_root skips empty
  // values.
  if (auto appdata = env_var("APPDATA")) return appdata;
  return env_var("HOME");
}

std::optional<std::filesystem::path> user_data_root() {
  if (auto v = env_var("XDG_DATA_HOME"); v && !v->empty()) return path_from_utf8(*v);
  if (auto v = env_var("HOME"); v && !v->empty()) return path_from_utf8(*v) / ".local" / "share";
  return std::nullopt;
}

std::filesystem::path path_from_utf8(const std::string& text) { return std::filesystem::path(text); }

std::string path_to_utf8(const std::filesystem::path& path) {
  std::string raw = path.native();
  std::string out;
  utf8::replace_invalid(raw.begin(), raw.end(), std::back_inserter(out));
  return out;
}

std::string path_to_utf8_forward_slashes(const std::filesystem::path& path) { return path_to_utf8(path); }

}  // namespace qm::platform
