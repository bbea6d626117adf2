// The text rules for the output of Windows' `tasklist` and `netstat`, as plain functions so that
// every platform builds and tests them; the Windows backend of the process tables runs the
// commands with them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mc-core/base/system_text.h"

namespace qm {

// Command output decoded as UTF-8 (invalid sequences become U+FFFD), split at line feeds, a
// carriage return before the line feed removed.
std::vector<std::string> output_lines(std::string_view bytes);

extern const char* const kJavaImageNames[2];  // "javaw.exe", "java.exe", in query order

std::vector<std::string> tasklist_args(const std::string& image_name);
std::vector<std::string> netstat_args();

// Process ids from `tasklist /FO CSV /NH` lines whose image name matches.
std::vector<uint32_t> parse_process_list(std::string_view output, const std::string& image_name);

// Local ports of `netstat -ano -p TCP` lines in the listening state owned by a Java process.
std::vector<uint16_t> parse_socket_table(std::string_view output, const std::set<uint32_t>& java_ids);

// Runs a command by name and gives its standard output, or nothing when it cannot start.
using ToolRunner = std::function<std::optional<std::string>(const std::string&, const std::vector<std::string>&)>;

std::set<uint32_t> java_ids_from_tasklist(const ToolRunner& run);
std::set<uint16_t> listening_ports_from_netstat(const ToolRunner& run, const std::set<uint32_t>& java_ids);

}  // namespace qm
