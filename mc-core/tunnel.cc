#include "mc-core/tunnel.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>

#include "mc-core/platform/archive.h"
#include "mc-core/platform/error.h"
#include "mc-core/platform/env.h"
#include "mc-core/platform/file.h"
#include "mc-core/platform/http.h"
#include "mc-core/platform/sha256.h"
#include "mc-core/platform/thread.h"

#ifndef QM_PROXY_NAME
#define QM_PROXY_NAME "mc-java"
#endif

namespace qm {
namespace {

// This platform's client and the digest of its release archive (set by CMake; may be empty).
constexpr const char* kClientName = QM_CLIENT_FILE_NAME;
constexpr const char* kDefaultDigest = QM_DEFAULT_CLIENT_SHA256;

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

// Only a regular file can be the client: a link, a folder or a device of that name is passed
// over like any other name (a link entry carries no data, and would install an empty client).
bool is_client_entry(const platform::ArchiveEntry& entry) {
  return entry.regular_file && last_component(entry.name) == kClientName;
}

std::string too_large(uint64_t max_bytes) {
  return "解压失败: 压缩包里的 frpc 解压后超过 " + std::to_string(max_bytes) + " 字节";
}

// Zeros from `written` up to `end`, a small piece at a time: a hole of a sparse entry never
// takes memory of its own size.
Status fill_hole(const BlockSink& sink, uint64_t& written, uint64_t end) {
  static constexpr char kZeros[64 * 1024] = {};
  while (written < end) {
    auto n = static_cast<size_t>(std::min<uint64_t>(end - written, sizeof kZeros));
    if (Status s = sink(std::string_view(kZeros, n)); !s) return s;
    written += n;
  }
  return ok_status();
}

// The archive's bytes, whole, from `url`, into `kept.body`: the rest of what it holds where the
// site sends it, else all of it. `observe` sees each piece as it arrives, after `kept.body` took
// it; a piece at 0 starts the body anew. A failed try leaves what it got in `kept`.
Status download_archive(const std::string& url, const DownloadLimits& limits, const platform::ProgressFn& progress,
                        PartialDownload& kept, const std::function<void(const platform::BodyPiece&)>& observe) {
  if (kept.url != url || kept.validator.empty()) kept = PartialDownload{};
  platform::HttpGetRequest request{url,          "mc-gui",           std::nullopt, limits.stall, limits.body_bytes,
                                   std::nullopt, /*hold_body=*/false};
  if (!kept.body.empty()) request.range = platform::HttpRange{kept.body.size(), kept.validator, kept.total};
  bool pieces = false;
  auto take = [&](const platform::BodyPiece& piece) {
    if (piece.at == 0 && !pieces) kept.body.clear();  // the whole body (a first try, or a site that ignores Range)
    pieces = true;
    if (kept.body.size() + piece.bytes.size() > limits.body_bytes) return;  // refused as too large below
    observe(piece);
  };
  platform::HttpGetResult got = platform::http_get(request, take, progress);
  if (request.range && !got.continues_range && (got.status == 206 || got.status == 416)) {
    // A rest that does not fit what we hold (another start or length), or a range the site
    // cannot serve: the site's file is not the one begun. Start again from zero at once.
    kept = PartialDownload{};
    request.range.reset();
    got = platform::http_get(request, take, progress);
  }
  const bool answered = got.status >= 200 && got.status < 300;
  if (answered) {
    if (!got.continues_range && !pieces) kept.body.clear();  // a whole body that is empty
    kept.url = url;
    kept.total = got.total;
    kept.validator = got.validator;
  }
  if (kept.body.size() > limits.body_bytes)
    return Error{"读取失败: 服务器的回答超过 " + std::to_string(limits.body_bytes) + " 字节"};
  if (!got.ok) {
    if (kept.validator.empty()) kept = PartialDownload{};  // no rest could be asked for safely
    Error told = download_failure_text(got.failure, got.status);
    told.message =
        (got.failure.stage == platform::HttpGetFailure::Stage::request ? "下载失败: " : "读取失败: ") + told.message;
    return told;
  }
  return ok_status();
}

}  // namespace

Error download_failure_text(const platform::HttpGetFailure& failure, int status) {
  using Cause = platform::HttpGetFailure::Cause;
  const std::string http = "（HTTP " + std::to_string(status) + "）";
  auto told = [&](std::string sentence) { return Error{std::move(sentence), {}, failure.description}; };
  switch (failure.cause) {
    case Cause::own_words:
      return Error{failure.description};
    case Cause::refused:
      return told("连不上下载服务器（对方拒绝连接）：请检查网络，或稍后再试；一直这样请联系服主");
    case Cause::timed_out:
      return told("下载服务器长时间没有回应：请检查网络，或稍后再试");
    case Cause::name_not_resolved:
      return told("找不到下载服务器（域名解析失败）：请检查网络和 DNS 设置，或稍后再试");
    case Cause::tls:
      return told("和下载服务器的安全连接没能建立：请检查电脑的日期和时间是否正确，以及代理或安全软件是否拦截了连接");
    case Cause::cut_short:
      return told("下载中途断开了：请检查网络，稍后会自动接着下载");
    case Cause::http_status:
      if (status == 404 || status == 410) return told("下载服务器上没有这个文件" + http + "：请联系服主更新下载地址");
      if (status == 401 || status == 403) return told("下载服务器拒绝了下载" + http + "：请联系服主");
      if (status == 429) return told("下载服务器现在太忙" + http + "：请过几分钟再试");
      if (status >= 500) return told("下载服务器出错了" + http + "：请稍后再试；一直这样请联系服主");
      return told("下载服务器拒绝了请求" + http + "：请联系服主");
    case Cause::other:
      break;
  }
  return told("下载 frpc 时出了错：请检查网络，或稍后再试；一直这样请联系服主");
}

std::filesystem::path client_exe_path() { return data_dir() / kClientName; }
std::filesystem::path client_config_path() { return data_dir() / "frpc.toml"; }
std::filesystem::path client_log_path() { return data_dir() / "frpc.log"; }
std::filesystem::path replaced_client_config_path() { return data_dir() / ".frpc.toml.replaced"; }
std::filesystem::path trial_folder() { return data_dir() / "checkup"; }
std::filesystem::path trial_config_path() { return trial_folder() / "checkup-frpc.toml"; }
std::filesystem::path trial_log_path() { return trial_folder() / "checkup-frpc.log"; }

void remove_trial_files() {
  std::error_code ec;
  std::filesystem::remove(trial_config_path(), ec);
  std::filesystem::remove(trial_log_path(), ec);
  std::filesystem::remove(trial_folder(), ec);  // only once empty: nothing of anyone else's goes
}

std::optional<Sha256> build_client_digest() { return parse_hex_digest(kDefaultDigest); }

Result<Sha256> expected_digest(const std::string& url, const std::optional<Sha256>& build_digest) {
  size_t hash = url.find('#');
  if (hash != std::string::npos) {
    std::string_view fragment = std::string_view(url).substr(hash + 1);
    if (fragment.starts_with("sha256=")) {
      if (auto digest = parse_hex_digest(fragment.substr(7))) return *digest;
      return Error{"下载地址末尾的 #sha256= 后面应是 64 位十六进制数字"};
    }
  }
  // The digest names the archive, not where it lies: a mirror serving the same file works.
  if (build_digest) return *build_digest;
  return Error{no_digest_text(load_settings().path)};
}

std::string no_digest_text(const std::filesystem::path& settings_file) {
  return "这份 quillmarsh MC 没有内置 frpc 压缩包的校验值，只能试用，不能下载 frpc。请向服主要一份为你们的服务器准备的 "
         "quillmarsh MC；或者由服主在设置文件 " +
         platform::path_to_utf8(settings_file) +
         " 里写好 server、server_port、token，并把 frpc_url 写成 frpc 压缩包的下载地址，末尾加上 #sha256= 和压缩包的 "
         "64 "
         "位十六进制 SHA-256 校验值";
}

namespace {

Result<Ok> extract_from(platform::ArchiveReader& reader, const BlockSink& sink, uint64_t max_bytes) {
  for (;;) {
    // Opening an entry means reading its first block: an encrypted entry or an unknown
    // compression method fails here, before its name counts.
    Result<std::optional<platform::ArchiveEntry>> entry = reader.next();
    if (!entry) return entry.error();
    if (!*entry) return Error{"压缩包里没找到 frpc"};
    if (!is_client_entry(**entry)) continue;
    // The size the entry declares is checked first, so a huge entry is refused before any of
    // it is unpacked; the blocks are checked as they come, for an archive that lies.
    if ((*entry)->size && *(*entry)->size > max_bytes) return Error{too_large(max_bytes)};
    uint64_t written = 0;
    Result<uint64_t> length = reader.read_data([&](const platform::ArchiveBlock& block) -> Status {
      uint64_t end = block.offset + block.data.size();
      if (block.offset > max_bytes || end > max_bytes) return Error{too_large(max_bytes)};
      if (block.offset < written) return Error{"解压失败: 压缩包里 frpc 的数据块相互重叠"};
      if (Status s = fill_hole(sink, written, block.offset); !s) return s;
      if (Status s = sink(block.data); !s) return s;
      written = end;
      return ok_status();
    });
    if (!length) return length.error();
    // A sparse entry may end in a hole.
    if (*length > max_bytes) return Error{too_large(max_bytes)};
    if (Status s = fill_hole(sink, written, *length); !s) return s.error();
    return written > 0 ? Result<Ok>(Ok{}) : Error{"解压失败: 压缩包里的 frpc 是空文件"};
  }
}

}  // namespace

Result<Ok> extract_client(std::string_view body, const BlockSink& sink, uint64_t max_bytes) {
  Result<platform::ArchiveReader> reader = platform::ArchiveReader::open(body);
  if (!reader) return Error{"解压失败: " + reader.error().message};
  return extract_from(*reader, sink, max_bytes);
}

namespace {

// Unpacked blocks are small: they go to the file 512 KiB at a time, gathered in one buffer that
// never grows (a larger block goes on its own).
Result<Ok> unpack_into(platform::ReplacingFile& file, const std::function<Result<Ok>(const BlockSink&)>& unpack) {
  constexpr size_t kWrite = 512u << 10;
  std::string pending;
  pending.reserve(kWrite);
  Result<Ok> client = unpack([&](std::string_view block) {
    if (pending.size() + block.size() > kWrite) {
      if (Status s = file.append(pending); !s) return s;
      pending.clear();
    }
    if (block.size() >= kWrite) return file.append(block);
    pending.append(block);
    return ok_status();
  });
  if (!client) return client.error();
  if (Status s = file.append(pending); !s) return s.error();
  return Ok{};
}

// A gzip-compressed tar unpacked as it arrives, on a thread of its own, into a temporary file
// that takes the client's name only once the whole archive's digest has matched. The bytes stay
// where the download puts them: the thread reads them in place, up to where they are told to go,
// so the body they lie in must never move while it reads (its room reserved beforehand).
class ArrivingArchive {
 public:
  ArrivingArchive() = default;
  ArrivingArchive(const ArrivingArchive&) = delete;
  ArrivingArchive& operator=(const ArrivingArchive&) = delete;
  ~ArrivingArchive() { (void)finish(); }

  // False when no temporary file or no thread could be had: the archive is then unpacked once
  // it is whole.
  bool start(const std::filesystem::path& exe, uint64_t max_bytes) {
    Result<platform::ReplacingFile> file = platform::ReplacingFile::create(exe, platform::FileKind::program);
    if (!file) return false;
    auto shared = std::make_shared<Shared>();
    shared->file.emplace(std::move(*file));
    try {
      platform::start_detached_thread([shared, max_bytes] { unpack(*shared, max_bytes); });
    } catch (const std::system_error&) {
      return false;
    }
    shared_ = std::move(shared);
    return true;
  }

  // The body's bytes so far: `size` bytes from `data`, the bytes told before among them.
  void publish(const char* data, size_t size) {
    if (!shared_) return;
    {
      std::lock_guard<std::mutex> hold(shared_->lock);
      shared_->data = data;
      shared_->published = size;
    }
    shared_->changed.notify_all();
  }

  // No more bytes come: waits until the thread has let go of them, and hands over the file with
  // the unpacked client, nothing when the unpacking failed.
  std::optional<platform::ReplacingFile> finish() {
    if (!shared_) return std::nullopt;
    std::shared_ptr<Shared> shared = std::move(shared_);
    std::unique_lock<std::mutex> hold(shared->lock);
    shared->ended = true;
    shared->changed.notify_all();
    shared->changed.wait(hold, [&] { return shared->done; });
    if (!shared->unpacked) return std::nullopt;
    return std::move(shared->file);
  }

 private:
  struct Shared {
    std::mutex lock;
    std::condition_variable changed;
    const char* data = nullptr;
    size_t published = 0;
    bool ended = false, done = false, unpacked = false;
    std::optional<platform::ReplacingFile> file;
  };

  static void unpack(Shared& s, uint64_t max_bytes) {
    size_t taken = 0;
    Result<platform::ArchiveReader> reader = platform::ArchiveReader::open_stream([&]() -> std::string_view {
      std::unique_lock<std::mutex> hold(s.lock);
      s.changed.wait(hold, [&] { return s.published > taken || s.ended; });
      if (s.published <= taken) return {};
      std::string_view piece(s.data + taken, s.published - taken);
      taken = s.published;
      return piece;
    });
    bool unpacked =
        reader && unpack_into(*s.file, [&](const BlockSink& sink) { return extract_from(*reader, sink, max_bytes); });
    std::lock_guard<std::mutex> hold(s.lock);
    s.unpacked = unpacked;
    s.done = true;
    s.changed.notify_all();
  }

  std::shared_ptr<Shared> shared_;
};

bool is_gzip(std::string_view first_bytes) { return first_bytes.starts_with("\x1F\x8B"); }

}  // namespace

bool client_file_usable(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::file_status st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::is_regular_file(st)) return false;
  if ((st.permissions() & std::filesystem::perms::owner_exec) == std::filesystem::perms::none) return false;
  uintmax_t size = std::filesystem::file_size(path, ec);
  return !ec && size > 0;
}

Status discard_client() {
  std::error_code ec;
  // Only an empty folder goes: anything the user put into a folder of that name stays.
  std::filesystem::remove(client_exe_path(), ec);
  if (ec) return Error{ec.message(), ec};
  return ok_status();
}

Result<Ok> ensure_client(const std::string& url, const DownloadLimits& limits, const platform::ProgressFn& progress,
                         PartialDownload* partial) {
  std::filesystem::path exe = client_exe_path();
  if (client_file_usable(exe)) return Ok{};
  // An archive whose digest is not known would be refused once downloaded: ask for nothing.
  Result<Sha256> expected = expected_digest(url);
  if (!expected) return expected.error();
  if (Status s = platform::create_directories(data_dir()); !s) return s.error();
  // A folder in the client's place cannot be renamed over: it goes now if it is empty, and a
  // folder that is not empty is reported before anything is downloaded.
  std::error_code ec;
  if (std::filesystem::is_directory(std::filesystem::symlink_status(exe, ec)))
    if (Status s = discard_client(); !s) return s.error();
  PartialDownload none;
  PartialDownload& kept = partial ? *partial : none;
  // The digest is computed and a tar.gz unpacked while the archive arrives. Its bytes are taken
  // straight into the kept body, whose room is set once from the announced length: it never
  // moves while the unpacking reads it. A body that would outgrow its room ends the unpacking
  // that reads it, before it moves; it is then unpacked once whole, as a ZIP always is.
  platform::Sha256Hasher hasher;
  size_t hashed = 0;
  ArrivingArchive arriving;
  bool began = false;
  auto observe = [&](const platform::BodyPiece& piece) {
    if (!began) {
      began = true;
      if (piece.total && *piece.total <= limits.body_bytes) kept.body.reserve(static_cast<size_t>(*piece.total));
      hasher.update(kept.body);  // what an earlier try got
      hashed = kept.body.size();
      std::string_view first = kept.body.empty() ? piece.bytes : std::string_view(kept.body);
      if (piece.total && is_gzip(first)) (void)arriving.start(exe, limits.client_bytes);
    }
    if (kept.body.size() + piece.bytes.size() > kept.body.capacity()) (void)arriving.finish();
    kept.body.append(piece.bytes);
    hasher.update(piece.bytes);
    hashed += piece.bytes.size();
    arriving.publish(kept.body.data(), kept.body.size());
  };
  Status downloaded = download_archive(url, limits, progress, kept, observe);
  std::optional<platform::ReplacingFile> streamed = arriving.finish();
  if (!downloaded) return downloaded.error();
  const Sha256 digest = began && hashed == kept.body.size() ? hasher.finish() : platform::sha256(kept.body);
  // Nothing of an archive whose digest does not match stands anywhere: its client, unpacked
  // meanwhile, goes with the temporary file it was written to.
  std::string archive = std::move(kept.body);
  kept = PartialDownload{};
  if (digest != *expected) return Error{"解压失败: 下载的压缩包与预期的 SHA-256 校验值不符"};
  if (streamed) {
    archive = std::string();
    if (Status s = streamed->commit(); !s) return s.error();
    return Ok{};
  }
  // The client goes to a temporary file as it is unpacked and takes its name only once it is
  // complete and its checksum matched: no partial client ever stands under that name.
  Result<platform::ReplacingFile> file = platform::ReplacingFile::create(exe, platform::FileKind::program);
  if (!file) return file.error();
  Result<Ok> client =
      unpack_into(*file, [&](const BlockSink& sink) { return extract_client(archive, sink, limits.client_bytes); });
  if (!client) return client.error();
  archive = std::string();
  if (Status s = file->commit(); !s) return s.error();
  return Ok{};
}

std::string toml_quoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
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

std::string frp_template_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '{' && i + 1 < text.size() && text[i + 1] == '{') {
      out += "{{\"{{\"}}";
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string proxy_name_pattern() { return QM_PROXY_NAME; }

std::string proxy_name(std::string_view pattern, uint16_t remote_port) {
  constexpr std::string_view kPort = "{remote_port}";
  std::string out;
  for (size_t at = 0;;) {
    size_t found = pattern.find(kPort, at);
    out.append(pattern.substr(at, found == std::string_view::npos ? std::string_view::npos : found - at));
    if (found == std::string_view::npos) return out;
    out += std::to_string(remote_port);
    at = found + kPort.size();
  }
}

std::string client_config_text(const AppConfig& config, uint16_t lan_port, const std::string& log_path,
                               std::string_view name_pattern) {
  std::string text;
  text += "serverAddr = " + toml_quoted(config.server) + "\n";
  text += "serverPort = " + std::to_string(config.server_port) + "\n";
  text += "auth.token = " + toml_quoted(config.token) + "\n";
  text += "\n";
  text += "log.level = \"info\"\n";
  text += "log.to = " + toml_quoted(log_path) + "\n";
  text += "\n";
  text += "[[proxies]]\n";
  text += "name = " + toml_quoted(proxy_name(name_pattern, config.remote_port)) + "\n";
  text += "type = \"tcp\"\n";
  text += "localIP = \"127.0.0.1\"\n";
  text += "localPort = " + std::to_string(lan_port) + "\n";
  text += "remotePort = " + std::to_string(config.remote_port) + "\n";
  // frpc reads its file strictly and a tcp proxy has no keep-alive key (keep-alive is
  // client-wide and on by default), so no keep-alive line is written.
  return frp_template_literal(text);
}

Result<std::filesystem::path> write_client_config(const AppConfig& config, uint16_t lan_port) {
  if (Status s = platform::create_directories(data_dir()); !s) return s.error();
  // frpc reads the value as a TOML string, where forward slashes need no escape on any system.
  std::string log_path = platform::path_to_utf8_forward_slashes(client_log_path());
  std::filesystem::path path = client_config_path();
  // Written anew before every start, so no flush to disk: the rename alone means frpc never
  // reads half a file.
  Result<platform::ReplacingFile> file =
      platform::ReplacingFile::create(path, platform::FileKind::private_data, platform::Flush::not_needed);
  if (!file) return file.error();
  if (Status s = file->append(client_config_text(config, lan_port, log_path)); !s) return s.error();
  if (Status s = file->commit_keeping_old(replaced_client_config_path()); !s) return s.error();
  return path;
}

std::optional<std::string> data_folder_refusal(const std::filesystem::path& data_folder) {
  if (platform::working_folder_fits(data_folder)) return std::nullopt;
  return "数据文件夹的路径太长（最多 " + std::to_string(platform::kLongestWorkingFolder) +
         " 个字符），frpc 无法在其中启动：" + platform::path_to_utf8(data_folder) +
         "。请让 APPDATA 指向一个路径更短的文件夹";
}

platform::StartOptions client_start_options(ClientRun run) {
  // Absolute paths: the client runs in the data directory, which may itself be relative. The
  // trial's folder is never its working folder: a process's working folder cannot be removed on
  // Windows.
  std::error_code ec;
  std::filesystem::path program = std::filesystem::absolute(client_exe_path(), ec);
  std::filesystem::path config =
      std::filesystem::absolute(run == ClientRun::hosting ? client_config_path() : trial_config_path(), ec);
  platform::StartOptions options{program, {"-c", platform::path_to_utf8(config)}, data_dir(), /*output_to_null=*/true};
  if (run == ClientRun::trial) options.lifetime = platform::ChildLifetime::ends_with_program;
  return options;
}

namespace {

Result<platform::ChildProcess> start_client_run(ClientRun run) {
  platform::StartOptions options = client_start_options(run);
  std::error_code ec;
  if (std::optional<std::string> refusal = data_folder_refusal(std::filesystem::absolute(*options.working_dir, ec)))
    return Error{*refusal};
  return platform::start_process(options);
}

}  // namespace

Result<platform::ChildProcess> start_trial_client() { return start_client_run(ClientRun::trial); }

Result<platform::ChildProcess> start_client() {
  Result<platform::ChildProcess> child = start_client_run(ClientRun::hosting);
  // The old file's blocks are given back while frpc starts, on nobody's way.
  const std::filesystem::path replaced = replaced_client_config_path();
  if (!platform::entry_exists(replaced)) return child;
  auto remove_replaced = [replaced] {
    std::error_code ignored;
    std::filesystem::remove(replaced, ignored);
  };
  try {
    platform::start_detached_thread(remove_replaced);
  } catch (const std::system_error&) {
    remove_replaced();
  }
  return child;
}

bool client_start_refused(const Error& error) {
  return error.code == std::errc::executable_format_error || error.code == std::errc::permission_denied;
}

bool client_blocked_by_security_software(const Error& error) {
  return platform::is_security_software_error(error.code);
}

std::string security_software_text() {
  return std::string(kClientName) + " 被安全软件（杀毒软件）拦截或删除了。请在安全软件里允许（信任）数据文件夹 " +
         platform::path_to_utf8(data_dir()) + "，或把它加入排除项，然后点「停止开服」再点「一键开服」";
}

}  // namespace qm
