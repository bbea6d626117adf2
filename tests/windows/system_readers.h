// What the tests of the Windows packages read of the system and of a program file: the user's
// folders, the registry, shortcuts, and a program's resources. Test-only, Windows only.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qm::test::win {

enum class Folder {
  user_programs,     // %LOCALAPPDATA%\Programs: programs installed for one user
  roaming_data,      // %APPDATA%
  start_menu,        // the user's Start menu programs
  machine_programs,  // Program Files
};
std::filesystem::path known_folder(Folder folder);

enum class Hive { user, machine };
bool registry_key_exists(Hive hive, const std::string& key);
std::optional<std::string> registry_string(Hive hive, const std::string& key, const std::string& name);

// The program a shortcut (.lnk) starts, or nothing when it cannot be read.
std::optional<std::filesystem::path> shortcut_target(const std::filesystem::path& link);

// A program's version resource: its fixed version and the strings of its first translation.
struct VersionInfo {
  std::array<uint16_t, 4> file_version{};
  std::array<uint16_t, 4> product_version{};
  std::map<std::string, std::string> strings;
};
std::optional<VersionInfo> version_info(const std::filesystem::path& program);

// The manifest the system reads when it starts the program (resource 1 of RT_MANIFEST).
std::optional<std::string> embedded_manifest(const std::filesystem::path& program);

// The pixel sizes of the program's first icon group (256 for the large one).
std::vector<int> icon_sizes(const std::filesystem::path& program);

// The subsystem in the program's header: 2 for the desktop, 3 for the console.
std::optional<int> subsystem(const std::filesystem::path& program);

// The libraries the program's import table names ("KERNEL32.dll", ...), as written there;
// nothing when it cannot be read.
std::optional<std::vector<std::string>> imported_libraries(const std::filesystem::path& program);

// Runs the program with the null device as its standard input and output and the file as its
// standard error, and waits for it within the limit (then ends it): its exit code, or nothing
// when it could not start or had to be ended.
std::optional<int> run_with_error_to(const std::filesystem::path& program, const std::filesystem::path& error_file,
                                     std::chrono::milliseconds limit);

// The code page of this process's narrow calls.
unsigned active_code_page();

}  // namespace qm::test::win
