#include "mc-core/config.h"

#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <utf8.h>

#include "mc-core/platform/env.h"
#include "mc-core/base/system_words.h"
#include "mc-core/platform/file.h"

#ifndef QM_OPERATOR_HOST
#define QM_OPERATOR_HOST "frp.example.com"
#endif

namespace qm {
namespace {

constexpr const char* kFolderName = "quillmarsh-mc";
constexpr const char* kFileName = "config.json";
// The release archive of this platform's client, under the operator's site (set by CMake).
constexpr const char* kClientArchivePath = QM_CLIENT_ARCHIVE_PATH;

constexpr std::array<const char*, 6> kKeys = {"server", "server_port", "token", "remote_port", "site", "frpc_url"};
bool is_port_field(int index) { return index == 1 || index == 3; }
constexpr const char* kPortRange = "0 到 65535 之间的端口号";
constexpr const char* kNotUtf8 = "设置不是有效的 UTF-8 文本";
constexpr const char* kNotSettings = "设置应是一个对象，或由 6 个值组成的数组";

// Sees every key and tells integers from other numbers, which json::parse would hide.
class ConfigSax {
 public:
  using json = nlohmann::json;

  bool null() { return value(Kind::null, "null"); }
  bool boolean(bool) { return value(Kind::boolean, "布尔值"); }
  // Only integers written with a minus sign come here; `-0` as well, which the reader makes 0.
  bool number_integer(json::number_integer_t v) {
    if (!claim()) return !failed();
    const std::string written = v == 0 ? "-0" : std::to_string(v);
    if (!is_port_field(slot_)) return type_error("整数 " + written);
    return not_a_port(written);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    if (!claim()) return !failed();
    if (!is_port_field(slot_)) return type_error("整数");
    if (v > 65535) return not_a_port(std::to_string(v));
    set_port(static_cast<uint16_t>(v));
    return true;
  }
  bool number_float(json::number_float_t, const std::string& text) { return value(Kind::other, "小数 " + text); }
  bool string(std::string& s) {
    if (!claim()) return !failed();
    if (is_port_field(slot_)) return type_error("字符串 \"" + s + "\"");
    set_text(std::move(s));
    return true;
  }
  bool binary(json::binary_t&) { return value(Kind::other, "二进制数据"); }
  bool start_object(size_t) { return open(true); }
  bool end_object() { return close(); }
  bool start_array(size_t) { return open(false); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    if (depth_ != 1) return true;
    field_ = -1;
    for (int i = 0; i < 6; ++i)
      if (k == kKeys[i]) field_ = i;
    if (field_ >= 0 && seen_[field_]) return fail("字段 `" + k + "` 出现了不止一次");
    return true;
  }
  // The reader's own words are English; where it stopped is what helps.
  bool parse_error(size_t position, const std::string&, const nlohmann::detail::exception&) {
    return fail("设置不是有效的 JSON（在第 " + std::to_string(position) + " 个字节处出错）");
  }

  bool refuse(std::string message) { return fail(std::move(message)); }
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  const AppConfig& config() const { return config_; }

 private:
  enum class Kind { null, boolean, other };

  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  // Picks the field that the next value at the top level fills. False when the value is to be
  // skipped (inside a skipped value, or under an unknown key) or when that already failed.
  bool claim() {
    if (depth_ == 0) {
      fail(kNotSettings);
      return false;
    }
    if (depth_ > 1) return false;
    if (array_) {
      if (index_ >= 6) {
        fail("设置数组的值多于 6 个");
        return false;
      }
      slot_ = index_++;
    } else {
      slot_ = field_;
    }
    return slot_ >= 0;
  }

  bool value(Kind, const std::string& what) {
    if (!claim()) return !failed();
    return type_error(what);
  }

  bool type_error(const std::string& what) {
    return fail("`" + std::string(kKeys[slot_]) + "` 应是" +
                (is_port_field(slot_) ? std::string(" ") + kPortRange : "字符串") + "，而不是" + what);
  }

  bool not_a_port(const std::string& written) {
    return fail("`" + std::string(kKeys[slot_]) + "` 的值 " + written + " 不是 " + kPortRange);
  }

  bool open(bool object) {
    if (depth_ == 0) {
      array_ = !object;
    } else if (claim()) {
      return type_error(object ? "对象" : "数组");
    } else if (failed()) {
      return false;
    }
    ++depth_;
    return true;
  }

  bool close() {
    if (--depth_ != 0) return true;
    if (array_) {
      if (index_ != 6) return fail("设置数组有 " + std::to_string(index_) + " 个值，应有 6 个");
      return true;
    }
    for (int i = 0; i < 6; ++i)
      if (!seen_[i]) return fail(std::string("缺少字段 `") + kKeys[i] + "`");
    return true;
  }

  void set_port(uint16_t v) {
    (slot_ == 1 ? config_.server_port : config_.remote_port) = v;
    seen_[slot_] = true;
  }
  void set_text(std::string s) {
    std::string* fields[6] = {&config_.server, nullptr, &config_.token, nullptr, &config_.site, &config_.frpc_url};
    *fields[slot_] = std::move(s);
    seen_[slot_] = true;
  }

  int depth_ = 0;
  bool array_ = false;
  int field_ = -1;
  int index_ = 0;
  int slot_ = -1;
  bool seen_[6] = {};
  AppConfig config_;
  std::string error_;
};

// Hands a value already read to the decoder as the reader would, in the value's order. What
// stands below the top level's values is skipped by the decoder whatever it holds, so an
// object or array there is told by its brackets alone. A value made in the program rather than
// read could hold a text that is not UTF-8, which the reader never lets through: refused alike.
bool replay(const nlohmann::ordered_json& value, ConfigSax& sax, bool top) {
  using json = nlohmann::ordered_json;
  switch (value.type()) {
    case json::value_t::null:
      return sax.null();
    case json::value_t::boolean:
      return sax.boolean(value.get<bool>());
    case json::value_t::number_integer: {
      // A value read from "-0" holds a signed 0, which its text writes as 0.
      const json::number_integer_t v = value.get<json::number_integer_t>();
      return v >= 0 ? sax.number_unsigned(static_cast<json::number_unsigned_t>(v)) : sax.number_integer(v);
    }
    case json::value_t::number_unsigned:
      return sax.number_unsigned(value.get<json::number_unsigned_t>());
    case json::value_t::number_float:
      return sax.number_float(value.get<json::number_float_t>(), value.dump());
    case json::value_t::string: {
      std::string s = value.get<std::string>();
      if (!utf8::is_valid(s.begin(), s.end())) return sax.refuse(kNotUtf8);
      return sax.string(s);
    }
    case json::value_t::binary: {
      nlohmann::json::binary_t b;
      return sax.binary(b);
    }
    case json::value_t::object:
      if (!sax.start_object(value.size())) return false;
      if (top)
        for (const auto& [k, v] : value.items()) {
          std::string key = k;
          if (!utf8::is_valid(key.begin(), key.end())) return sax.refuse(kNotUtf8);
          if (!sax.key(key) || !replay(v, sax, false)) return false;
        }
      return sax.end_object();
    case json::value_t::array:
      if (!sax.start_array(value.size())) return false;
      if (top)
        for (const json& v : value)
          if (!replay(v, sax, false)) return false;
      return sax.end_array();
    case json::value_t::discarded:
      break;
  }
  return false;
}

nlohmann::ordered_json to_json(const AppConfig& c) {
  nlohmann::ordered_json j;
  j["server"] = c.server;
  j["server_port"] = c.server_port;
  j["token"] = c.token;
  j["remote_port"] = c.remote_port;
  j["site"] = c.site;
  j["frpc_url"] = c.frpc_url;
  return j;
}

// First set one of the variables, joined with the folder name.
std::filesystem::path data_dir_from_env() {
  using platform::env_var;
  using platform::path_from_utf8;
  if (auto v = env_var("APPDATA")) return path_from_utf8(*v) / kFolderName;
  if (auto v = env_var("USERPROFILE")) return path_from_utf8(*v) / kFolderName;
  if (auto root = platform::user_data_root()) return *root / kFolderName;
  return std::filesystem::path(".") / kFolderName;
}

}  // namespace

std::string operator_host() { return QM_OPERATOR_HOST; }
std::string operator_site() { return "https://" + operator_host(); }
std::string default_frpc_url() { return operator_site() + kClientArchivePath; }

AppConfig default_config() { return AppConfig{operator_host(), 7000, "", 25565, operator_site(), default_frpc_url()}; }

std::filesystem::path data_dir() { return data_dir_from_env(); }

Result<AppConfig> decode_config(std::string_view json_text) {
  if (!utf8::is_valid(json_text.begin(), json_text.end())) return Error{kNotUtf8};
  // The JSON reader takes a NUL byte for the end of the text and would skip all behind it; JSON
  // allows the byte nowhere (inside a string it is written \u0000).
  if (size_t nul = json_text.find('\0'); nul != std::string_view::npos)
    return Error{"设置的第 " + std::to_string(nul + 1) + " 个字节是不允许的 NUL 字节"};
  // The JSON reader would skip a byte-order mark silently; the file's rules refuse it.
  if (json_text.substr(0, 3) == "\xEF\xBB\xBF") return Error{"设置开头不允许有字节顺序标记（BOM）"};
  ConfigSax sax;
  bool ok = nlohmann::json::sax_parse(json_text, &sax, nlohmann::json::input_format_t::json, true);
  if (!ok || sax.failed()) return Error{sax.failed() ? sax.error() : std::string("设置不是有效的 JSON")};
  return sax.config();
}

Result<AppConfig> decode_config_value(const nlohmann::ordered_json& value) {
  ConfigSax sax;
  if (!replay(value, sax, true) || sax.failed())
    return Error{sax.failed() ? sax.error() : std::string("设置不是有效的 JSON")};
  return sax.config();
}

std::string encode_config_pretty(const AppConfig& config) {
  return to_json(config).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string encode_config_compact(const AppConfig& config) {
  return to_json(config).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

LoadedSettings load_settings() {
  std::vector<std::filesystem::path> candidates;
  if (auto exe = platform::executable_path(); exe && exe->has_parent_path())
    candidates.push_back(exe->parent_path() / kFileName);
  std::filesystem::path in_data_dir = data_dir() / kFileName;
  candidates.push_back(in_data_dir);
  LoadedSettings loaded;
  for (const auto& candidate : candidates) {
    Result<std::string> text = platform::read_whole_file(candidate, kMaxConfigBytes);
    if (!text) {
      if (platform::entry_exists(candidate)) loaded.unread.push_back({candidate, describe_with_code(text.error())});
      continue;
    }
    Result<AppConfig> config = decode_config(*text);
    if (!config) {
      loaded.unread.push_back({candidate, config.error().message});
      continue;
    }
    loaded.config = *config;
    loaded.path = candidate;
    return loaded;
  }
  loaded.config = default_config();
  loaded.path = in_data_dir;
  loaded.defaults = true;
  return loaded;
}

std::filesystem::path free_broken_name(const std::filesystem::path& path) {
  std::filesystem::path name = path;
  name += ".broken";
  for (int n = 2; platform::entry_exists(name); ++n) {
    name = path;
    name += ".broken." + std::to_string(n);
  }
  return name;
}

std::optional<SettingsNotice> settings_notice(const LoadedSettings& loaded) {
  using platform::path_to_utf8;
  if (loaded.unread.empty()) return std::nullopt;
  SettingsNotice notice;
  for (const UnreadSettings& file : loaded.unread) {
    notice.text += "设置文件 " + path_to_utf8(file.path) + " 无法读取：" + file.reason + "。";
    if (file.path == loaded.path) {
      // Only the data directory's file can be both unread and the save path: the defaults hold.
      notice.keep_as = free_broken_name(file.path);
      notice.text += "现用默认设置；旧文件不会被覆盖，保存设置时将保留为 " + path_to_utf8(*notice.keep_as) + "。";
    } else {
      notice.text += std::string("该文件保持原样；") + (loaded.defaults ? "现用默认设置，" : "") + "设置保存到 " +
                     path_to_utf8(loaded.path) + "。";
    }
  }
  return notice;
}

Status write_config(const AppConfig& config, const std::filesystem::path& path) {
  const std::string text = encode_config_pretty(config);
  // The page saves before every switch-on: settings the file holds already are not written
  // (and flushed) again where the player waits.
  if (platform::private_file_holds(path, text)) return ok_status();
  if (path.has_parent_path())
    if (Status s = platform::create_directories(path.parent_path()); !s) return s;
  return platform::write_file_replacing(path, text, platform::FileKind::private_data,
                                        platform::WhenNoTempFile::overwrite_in_place);
}

Status write_config_keeping_old(const AppConfig& config, const std::filesystem::path& path,
                                const std::filesystem::path& keep_as) {
  if (path.has_parent_path())
    if (Status s = platform::create_directories(path.parent_path()); !s) return s;
  // The new file is written whole before the old one moves: a full disk fails here, and the
  // old file still stands where the next start-up finds it (and tells of it again).
  Result<platform::ReplacingFile> file = platform::ReplacingFile::create(path, platform::FileKind::private_data);
  if (!file) return led_by("无法读取的旧设置文件不会被覆盖，而它旁边无法新建文件：", file.error());
  if (Status s = file->append(encode_config_pretty(config)); !s) return s;
  std::optional<std::filesystem::path> kept;
  std::filesystem::path name = keep_as;
  for (int attempt = 0; attempt < 100 && !kept; ++attempt) {
    Status moved = platform::rename_no_replace(path, name);
    if (moved) {
      kept = name;
    } else if (!platform::entry_exists(path)) {
      break;  // gone meanwhile: nothing left to keep
    } else if (platform::entry_exists(name)) {
      name = free_broken_name(path);  // taken since start-up
    } else {
      return led_by("无法读取的旧设置文件无法保留为 " + platform::path_to_utf8(name) + "：", moved.error());
    }
  }
  if (!kept && platform::entry_exists(path))
    return Error{"无法读取的旧设置文件找不到空闲的保留名", std::make_error_code(std::errc::file_exists)};
  Status committed = file->commit();
  if (!committed && kept) (void)platform::rename_no_replace(*kept, path);  // the old file back in its place
  return committed;
}

}  // namespace qm
