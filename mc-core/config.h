// The settings record, its file config.json, and the data directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "result.h"

namespace qm {

struct AppConfig {
  std::string server;
  uint16_t server_port = 0;
  std::string token;
  uint16_t remote_port = 0;
  std::string site;
  std::string frpc_url;

  bool operator==(const AppConfig&) const = default;
};

// The operator's deployment, fixed when the program is built.
std::string operator_host();
std::string operator_site();        // "https://" + operator_host()
std::string default_frpc_url();     // the site + the path of this platform's frp release archive

AppConfig default_config();

// The per-user folder "quillmarsh-mc" that holds config.json and the tunnel client's files.
// Computed anew at each use; never created here.
std::filesystem::path data_dir();

// The settings and the path later saves go to: config.json next to the executable, else in the
// data directory, else the built-in defaults (and the data directory's path). Never writes.
std::pair<AppConfig, std::filesystem::path> load_config();

// Creates the parent folder and writes the settings so that the file is never left half-written.
Status write_config(const AppConfig& config, const std::filesystem::path& path);

// Strict decoding of the settings from a JSON text: the object with exactly the six keys
// (others skipped, none repeated) or the array of six values; ports are integers 0 to 65535.
// Only JSON white space may surround the value. The error names the reason.
Result<AppConfig> decode_config(std::string_view json_text);

// The file's layout: two-space indentation, keys in order, no final line break.
std::string encode_config_pretty(const AppConfig& config);
// The compact form that crosses to the page.
std::string encode_config_compact(const AppConfig& config);

}  // namespace qm
