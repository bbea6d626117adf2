// The command line of a Windows program. Windows hands a child one line of text, which the
// child's C runtime splits into its arguments again; this writes the line so that they come back
// as they were given. A pure rule, built on every platform so that its tests run everywhere.
#pragma once

#include <string>
#include <vector>

namespace qm::platform {

// An argument that holds a space or a tab, or is empty, goes between double quotes; a double quote
// inside gets a backslash (and backslashes in front of it are doubled), as do backslashes before
// a closing quote.
std::string windows_command_line(const std::string& program, const std::vector<std::string>& args);

}  // namespace qm::platform
