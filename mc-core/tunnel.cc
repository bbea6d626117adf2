#include "tunnel.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <chrono>
#include <memory>

#include "http.h"
#include "platform/env.h"
#include "platform/file.h"

#ifndef QM_FRPC_SHA256_WINDOWS
#define QM_FRPC_SHA256_WINDOWS ""
#endif
#ifndef QM_FRPC_SHA256_LINUX
#define QM_FRPC_SHA256_LINUX ""
#endif

namespace qm {
namespace {


#ifdef _WIN32
constexpr const char* kClientName = "frpc.exe";
constexpr const char* kDefaultDigest = QM_FRPC_SHA256_WINDOWS;
#else
constexpr const char* kClientName = "frpc";
constexpr const char* kDefaultDigest = QM_FRPC_SHA256_LINUX;
#endif

std::optional<Sha256> parse_hex_digest(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  Sha256 out{};
  for (size_t i = 0; i < 32; ++i) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return out;
}


std::string last_component(const std::string& name) {
  size_t cut = name.find_last_of("/\\");
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

std::string reader_error(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown archive error";
}

// libarchive words a CRC-32 mismatch in its own way; the user is told plainly.
std::string read_failure(archive* a) {
  std::string text = reader_error(a);
  return text.find("CRC") != std::string::npos ? "Invalid checksum" : text;
}

// Nothing but an end-of-central-directory record that counts no entries.
bool is_empty_zip(std::string_view body) {
  if (body.size() < 22 || body.substr(0, 4) != std::string_view("PK\x05\x06", 4)) return false;
  size_t comment = static_cast<unsigned char>(body[20]) | static_cast<unsigned char>(body[21]) << 8;
  return body.size() == 22 + comment && body[10] == 0 && body[11] == 0;
}

}  // namespace

std::string client_file_name() { return kClientName; }
std::filesystem::path client_exe_path() { return data_dir() / kClientName; }
std::filesystem::path client_config_path() { return data_dir() / "frpc.toml"; }
std::filesystem::path client_log_path() { return data_dir() / "frpc.log"; }

Result<Sha256> expected_digest(const std::string& url) {
  size_t hash = url.find('#');
  if (hash != std::string::npos) {
    std::string_view fragment = std::string_view(url).substr(hash + 1);
    if (fragment.starts_with("sha256="))
      if (auto digest = parse_hex_digest(fragment.substr(7))) return *digest;
  }
  if (url == default_frpc_url())
    if (auto digest = parse_hex_digest(kDefaultDigest)) return *digest;
  return Error{"no expected SHA-256 digest is known for " + url.substr(0, hash) +
               " (give it as #sha256=<64 hex digits> at the end of the address)"};
}

Result<Ok> extract_client(std::string_view body, const BlockSink& sink) {
  std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
  archive_read_support_format_zip_seekable(a.get());
#ifndef _WIN32
  archive_read_support_format_tar(a.get());
  archive_read_support_filter_gzip(a.get());
#endif
  (void)archive_read_set_options(a.get(), "zip:hdrcharset=CP437");  // names without the UTF-8 flag
  if (archive_read_open_memory(a.get(), body.data(), body.size()) != ARCHIVE_OK) {
    // libarchive does not recognise a ZIP with no entries (only its end record); it is a
    // valid archive that simply holds no client.
    if (is_empty_zip(body)) return Error{"压缩包里没找到 frpc"};
    return Error{"解压失败: " + reader_error(a.get())};
  }
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) return Error{"压缩包里没找到 frpc"};
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return Error{reader_error(a.get())};
    // Opening an entry means reading its first block: an encrypted entry or an unknown
    // compression method fails here, before its name counts.
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    rc = archive_read_data_block(a.get(), &block, &size, &offset);
    if (rc != ARCHIVE_OK && rc != ARCHIVE_EOF && rc != ARCHIVE_WARN) return Error{read_failure(a.get())};
    const char* name = archive_entry_pathname_utf8(entry);
    if (name == nullptr) name = archive_entry_pathname(entry);
    if (name == nullptr || last_component(name) != kClientName) continue;
    // The chosen entry is read to its end. libarchive reports a CRC-32 mismatch as a warning
    // with the last block; for the client it is a failure.
    la_int64_t written = 0;
    for (;;) {
      if (rc == ARCHIVE_WARN) return Error{read_failure(a.get())};
      if (rc == ARCHIVE_EOF) return Ok{};
      if (written < offset) {  // a hole in a sparse entry
        if (Status s = sink(std::string(static_cast<size_t>(offset - written), '\0')); !s) return s.error();
        written = offset;
      }
      if (Status s = sink(std::string_view(static_cast<const char*>(block), size)); !s) return s.error();
      written += static_cast<la_int64_t>(size);
      rc = archive_read_data_block(a.get(), &block, &size, &offset);
      if (rc != ARCHIVE_OK && rc != ARCHIVE_EOF && rc != ARCHIVE_WARN) return Error{read_failure(a.get())};
    }
  }
}

Result<Ok> ensure_client(const std::string& url, const DownloadLimits& limits) {
  std::filesystem::path exe = client_exe_path();
  if (platform::path_exists(exe)) return Ok{};
  if (Status s = platform::create_directories(data_dir()); !s) return s.error();
  // The digest is computed while the body arrives; it is compared once the body is whole.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hashing(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(hashing.get(), EVP_sha256(), nullptr);
  HttpGetResult got = http_get(url, "mc-gui", limits.time, limits.body_bytes,
                               [&](std::string_view piece) { EVP_DigestUpdate(hashing.get(), piece.data(), piece.size()); });
  if (!got.ok)
    return Error{(got.failure.stage == HttpGetFailure::Stage::request ? "下载失败: " : "读取失败: ") +
                 got.failure.description};
  Result<Sha256> expected = expected_digest(url);
  if (!expected) return Error{"解压失败: " + expected.error().message};
  Sha256 actual{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(hashing.get(), actual.data(), &length);
  if (actual != *expected)
    return Error{"解压失败: the archive's SHA-256 digest does not match the expected digest"};
  // The client goes to a temporary file as it is unpacked and takes its name only once it is
  // complete and its checksum matched: no partial client ever stands under that name.
  Result<platform::ReplacingFile> file = platform::ReplacingFile::create(exe, platform::FileKind::program);
  if (!file) return file.error();
  std::string pending;  // unpacked blocks are small: write them a MiB at a time
  pending.reserve(1u << 20);
  Result<Ok> client = extract_client(got.body, [&](std::string_view block) {
    pending.append(block);
    if (pending.size() < (1u << 20)) return ok_status();
    Status s = file->append(pending);
    pending.clear();
    return s;
  });
  if (!client) return client.error();
  got.body = std::string();
  if (Status s = file->append(pending); !s) return s.error();
  if (Status s = file->commit(); !s) return s.error();
  return Ok{};
}

std::string toml_quoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04X", c);
          out += buffer;
        } else {
          out.push_back(ch);
        }
    }
  }
  return out + "\"";
}

std::string client_config_text(const AppConfig& config, uint16_t lan_port, const std::string& log_path) {
  std::string text;
  text += "serverAddr = " + toml_quoted(config.server) + "\n";
  text += "serverPort = " + std::to_string(config.server_port) + "\n";
  text += "auth.token = " + toml_quoted(config.token) + "\n";
  text += "\n";
  text += "log.level = \"info\"\n";
  text += "log.to = " + toml_quoted(log_path) + "\n";
  text += "\n";
  text += "[[proxies]]\n";
  text += "name = \"mc-java\"\n";
  text += "type = \"tcp\"\n";
  text += "localIP = \"127.0.0.1\"\n";
  text += "localPort = " + std::to_string(lan_port) + "\n";
  text += "remotePort = " + std::to_string(config.remote_port) + "\n";
  // frpc reads its file strictly and a tcp proxy has no keep-alive key (keep-alive is
  // client-wide and on by default), so no keep-alive line is written.
  return text;
}

Result<std::filesystem::path> write_client_config(const AppConfig& config, uint16_t lan_port) {
  if (Status s = platform::create_directories(data_dir()); !s) return s.error();
  std::string log_path = platform::path_to_utf8(client_log_path());
  for (char& c : log_path)
    if (c == '\\') c = '/';
  std::filesystem::path path = client_config_path();
  if (Status s = platform::write_file_replacing(path, client_config_text(config, lan_port, log_path),
                                                platform::FileKind::private_data, platform::WhenNoTempFile::fail);
      !s)
    return s.error();
  return path;
}

Result<platform::ChildProcess> start_client() {
  // Absolute paths: the client runs in the data directory, which may itself be relative.
  std::error_code ec;
  std::filesystem::path program = std::filesystem::absolute(client_exe_path(), ec);
  std::filesystem::path config = std::filesystem::absolute(client_config_path(), ec);
  return platform::start_process({program, {"-c", config.string()}, data_dir(), /*output_to_null=*/true});
}

std::string client_command_line(const std::string& program, const std::string& config_path) {
  bool quote = config_path.find_first_of(" \t") != std::string::npos;
  return "\"" + program + "\" -c " + (quote ? "\"" + config_path + "\"" : config_path);
}

}  // namespace qm
