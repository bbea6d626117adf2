// Opens a web address in the user's default browser, per platform.
#pragma once

#include <chrono>
#include <string>

#include "result.h"

namespace qm::platform {

// Hands `url` to the desktop's opener: xdg-open on Linux, the shell's ShellExecuteW on Windows.
// The opener and the browser write nowhere the program's own output goes: an address may carry
// a secret. Fails when the opener cannot start, or when it gives up within `patience` (xdg-open
// ends at once with an error when it knows no browser); an opener still busy then is taken to
// have found one (xdg-open waits for a browser that runs in the foreground).
Status open_in_browser(const std::string& url,
                       std::chrono::milliseconds patience = std::chrono::milliseconds(3000));

}  // namespace qm::platform
