// Opens a page file in the user's default browser, per platform.
#pragma once

#include <chrono>
#include <filesystem>

#include "mc-core/base/result.h"

namespace qm::platform {

// Hands the path of a local HTML file to the desktop's opener: xdg-open on Linux, the shell's
// ShellExecuteW on Windows (the association of .html, which the default browser holds). Only a
// file's path ever goes on a command line: every account of the machine can read command lines,
// so anything secret stays in the file. The opener and the browser write nowhere the program's
// own output goes. Fails when the opener cannot start, or when it gives up within `patience`
// (xdg-open ends at once with an error when it knows no browser); an opener still busy then is
// taken to have found one (xdg-open waits for a browser that runs in the foreground).
Status open_in_browser(const std::filesystem::path& page_file,
                       std::chrono::milliseconds patience = std::chrono::milliseconds(3000));

}  // namespace qm::platform
