// The settings record, its file config.json, and the data directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mc-core/base/result.h"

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
std::string operator_site();     // "https://" + operator_host()
std::string default_frpc_url();  // the site + the path of this platform's frp release archive

AppConfig default_config();

// The per-user folder "quillmarsh-mc" that holds config.json and the tunnel client's files.
// Computed anew at each use; never created here.
std::filesystem::path data_dir();

// The largest settings file that is read; a larger one is unreadable.
inline constexpr uint64_t kMaxConfigBytes = 1 << 20;

// A settings file that stands in one of the two places but could not be used.
struct UnreadSettings {
  std::filesystem::path path;
  std::string reason;  // the reader's or the decoder's own text
};

struct LoadedSettings {
  AppConfig config;
  std::filesystem::path path;          // where later saves go
  bool defaults = false;               // no file could be used
  std::vector<UnreadSettings> unread;  // candidates passed over, in order; missing ones are not
};

// The settings and the path later saves go to: config.json next to the executable, else in the
// data directory, else the built-in defaults (and the data directory's path). Never writes.
LoadedSettings load_settings();

// What the user is told about the unread files, and where the first save keeps the one that
// stands under the save path (that one is never written over).
struct SettingsNotice {
  std::string text;
  std::optional<std::filesystem::path> keep_as;
};
std::optional<SettingsNotice> settings_notice(const LoadedSettings& loaded);

// The first of `path` + ".broken", ".broken.2", ".broken.3", ... under which nothing stands.
std::filesystem::path free_broken_name(const std::filesystem::path& path);

// Creates the parent folder and writes the settings so that the file is never left half-written,
// flushed to disk before it returns. A private file that holds these very bytes stays as it is.
Status write_config(const AppConfig& config, const std::filesystem::path& path);

// Writes the settings as write_config does, after keeping the file that stands under `path`
// now (one that could not be read) beside it: under `keep_as` while that name is free, else
// under the next free name. The old file is never written over: when no new file can be made
// in the folder, the save fails; when the new file cannot be put in place, the old one goes back.
Status write_config_keeping_old(const AppConfig& config, const std::filesystem::path& path,
                                const std::filesystem::path& keep_as);

// Strict decoding of the settings from a JSON text: the object with exactly the six keys
// (others skipped, none repeated) or the array of six values; ports are integers 0 to 65535
// written without a sign. Only JSON white space may surround the value, and no NUL byte may
// stand anywhere. The error names the reason.
Result<AppConfig> decode_config(std::string_view json_text);
// The same decoding of a value already read (the page's settings, which the bridge has read):
// the same refusals in the same words as decoding the value's compact text. A value read
// keeps one of repeated keys, so that refusal cannot come from here.
Result<AppConfig> decode_config_value(const nlohmann::ordered_json& value);

// The file's layout: two-space indentation, keys in order, no final line break.
std::string encode_config_pretty(const AppConfig& config);
// The compact form that crosses to the page.
std::string encode_config_compact(const AppConfig& config);

}  // namespace qm
