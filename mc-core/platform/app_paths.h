// Programs the system registers by file name, per platform.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace qm::platform {

// Windows: the program an installer registered under App Paths for `file_name` ("msedge.exe"),
// the player's own entry before the machine's, when that file exists. The path is the
// registration's, never a guess at where a program may be installed. POSIX: nothing (no such
// registry).
std::optional<std::filesystem::path> registered_program(std::string_view file_name);

}  // namespace qm::platform
