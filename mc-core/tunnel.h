// The tunnel client: fetching and unpacking frpc, its configuration file, and starting it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config.h"
#include "platform/process.h"
#include "result.h"

namespace qm {

std::string client_file_name();  // "frpc.exe" on Windows, "frpc" elsewhere
std::filesystem::path client_exe_path();
std::filesystem::path client_config_path();
std::filesystem::path client_log_path();

using Sha256 = std::array<unsigned char, 32>;

// The digest the archive at `url` must have: the "#sha256=" fragment of the address, or the
// build's digest for the default address. An error when neither is known.
Result<Sha256> expected_digest(const std::string& url);

// Finds the entry whose last path component is the client's name and reads it, checking its
// CRC-32; its data goes to `sink` block by block. Failure texts are those ensure_client returns.
using BlockSink = std::function<Status(std::string_view block)>;
Result<Ok> extract_client(std::string_view archive, const BlockSink& sink);

// Makes sure the client is in the data directory, downloading it when it is missing.
// Presence alone counts. The failure text is the one shown to the user.
struct DownloadLimits {
  std::chrono::milliseconds time{90'000};     // the whole request, body included
  size_t body_bytes = 256u * 1024 * 1024;     // frp's archives are about 15 MB
};
Result<Ok> ensure_client(const std::string& url, const DownloadLimits& limits = {});

// TOML basic string: quotes, backslashes and control characters escaped.
std::string toml_quoted(std::string_view text);

// The configuration text: one TCP proxy from 127.0.0.1:lan_port to the server's remote port.
std::string client_config_text(const AppConfig& config, uint16_t lan_port, const std::string& log_path);

// Writes frpc.toml into the data directory (owner-only, via a temporary file).
Result<std::filesystem::path> write_client_config(const AppConfig& config, uint16_t lan_port);

// Starts the client with "-c" and the configuration path; output to the null device.
Result<platform::ChildProcess> start_client();

// The Windows command line of the client: the program between quotes, "-c", and the
// configuration path, quoted only when it holds a space or a tab.
std::string client_command_line(const std::string& program, const std::string& config_path);

}  // namespace qm
