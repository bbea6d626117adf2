// The page in a window of its own where the system has a browser that makes one: Microsoft
// Edge or Google Chrome, found through their registrations (never by guessing where they may
// be installed), opens an address as an app window (no tabs, no address bar). Elsewhere the
// default browser opens the page as one more tab.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "mc-core/platform/process.h"
#include "mc-core/base/result.h"

namespace qm {

// The app window's size, in logical pixels: the window shell's own.
inline constexpr int kPageWindowWidth = 420;
inline constexpr int kPageWindowHeight = 620;

// The registered browsers that make app windows.
struct AppWindowBrowsers {
  std::optional<std::filesystem::path> edge, chrome;
};

// The file's address, "file:///C:/folder/page.html" (Windows) or "file:///folder/page.html":
// every byte but letters, digits, "-._~" and the separators percent-encoded (UTF-8), so that a
// space or a Chinese name in the path stays one argument and one address.
std::string file_address(const std::filesystem::path& file);

// How to open `page_file` in an app window: Edge when registered (every Windows has it), else
// Chrome; nothing when neither is, and the default browser opens the file. Only the page
// file's address goes on the command line: the page's own address holds the run's secret.
std::optional<platform::StartOptions> app_window_start(const AppWindowBrowsers& browsers,
                                                       const std::filesystem::path& page_file);

// The browsers this system has registered.
AppWindowBrowsers registered_app_window_browsers();

// Opens the page file in an app window, or in the default browser when no app window can be
// started.
Status open_page_file(const std::filesystem::path& page_file);

}  // namespace qm
