// What each backend gives the portable files beside it (file.cc, net.cc); for those files
// alone, not for the rest of the program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mc-core/platform/file.h"
#include "mc-core/platform/net.h"

namespace qm::platform {

// Writes `data` over the file itself, where no temporary file can be made beside it.
Status overwrite_in_place(const std::filesystem::path& path, std::string_view data, FileKind kind);

// Makes one folder whose parent exists, owner-only; the system's error when it could not be made
// (one already there included: the caller looks).
Status make_owner_only_folder(const std::filesystem::path& path);

enum class IpFamily { v4, v6 };
// `host` read as a complete literal address of that family, with `port`.
std::optional<SocketAddress> parse_ip_text(IpFamily family, const std::string& host, uint16_t port);
// The system resolver's addresses for a name (IPv4 and IPv6 only); none when the lookup fails.
std::vector<SocketAddress> resolve_name(const std::string& host, uint16_t port);
// The address's own bytes: 4 for IPv4, 16 for IPv6, none for anything else.
std::vector<unsigned char> address_bytes(const SocketAddress& address);

}  // namespace qm::platform
