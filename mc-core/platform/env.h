// Environment and program location, per platform.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qm::platform {

// The value of an environment variable, or nothing when it is unset or not valid Unicode.
std::optional<std::string> env_var(const char* name);

// The path of the running program's own executable file, when the system tells it.
std::optional<std::filesystem::path> executable_path();

// The folder under which game launchers keep their data: APPDATA on Windows; on other systems
// APPDATA when it is set, else the home folder (where the official launcher keeps .minecraft).
std::optional<std::string> launcher_data_root();

// Where this system keeps a user's application data when neither APPDATA nor USERPROFILE is set:
// on Linux $XDG_DATA_HOME when it is not empty, else ~/.local/share; nothing on Windows.
std::optional<std::filesystem::path> user_data_root();

// The platform's path for a UTF-8 text, and back (invalid characters become U+FFFD).
std::filesystem::path path_from_utf8(const std::string& text);
std::string path_to_utf8(const std::filesystem::path& path);

// The path in UTF-8 with "/" between its folders, for a program that reads forward slashes
// everywhere (frpc's log setting): on Windows the backslashes become "/"; on POSIX the path is
// as it is, since a backslash there is part of a name.
std::string path_to_utf8_forward_slashes(const std::filesystem::path& path);

}  // namespace qm::platform
