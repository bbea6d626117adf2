#include "shells/browser/page_window.h"

#include "mc-core/platform/app_paths.h"
#include "mc-core/platform/opener.h"

namespace qm {

std::string file_address(const std::filesystem::path& file) {
  const std::u8string generic = file.generic_u8string();
  std::string path(generic.begin(), generic.end());
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');  // "C:/..." on Windows
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~' || c == '/' || c == ':';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<platform::StartOptions> app_window_start(const AppWindowBrowsers& browsers,
                                                       const std::filesystem::path& page_file) {
  const std::optional<std::filesystem::path>& browser = browsers.edge ? browsers.edge : browsers.chrome;
  if (!browser) return std::nullopt;
  platform::StartOptions start;
  start.program = *browser;
  start.args = {"--app=" + file_address(page_file),
                "--window-size=" + std::to_string(kPageWindowWidth) + "," + std::to_string(kPageWindowHeight)};
  return start;
}

AppWindowBrowsers registered_app_window_browsers() {
  return {platform::registered_program("msedge.exe"), platform::registered_program("chrome.exe")};
}

Status open_page_file(const std::filesystem::path& page_file) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(page_file, ec);
  if (std::optional<platform::StartOptions> start = app_window_start(registered_app_window_browsers(), absolute)) {
    // The browser runs on by itself; dropping the handle never ends it.
    if (Result<platform::ChildProcess> started = platform::start_process(*start); started) return ok_status();
  }
  return platform::open_in_browser(absolute);
}

}  // namespace qm
