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

#include "mc-core/config.h"
#include "mc-core/platform/http.h"
#include "mc-core/platform/process.h"
#include "mc-core/platform/sha256.h"
#include "mc-core/base/result.h"

namespace qm {

// A failed download as the player reads it: a sentence with what to do, the HTTP library's
// own words as the detail. `status`: the answer's, 0 when none came.
Error download_failure_text(const platform::HttpGetFailure& failure, int status);

std::filesystem::path client_exe_path();
std::filesystem::path client_config_path();
std::filesystem::path client_log_path();
// The frpc.toml that the last write replaced, until start_client removes it.
std::filesystem::path replaced_client_config_path();

// The check-up's trial client keeps its configuration (the token in it) and its log in a folder
// of its own, "checkup" in the data folder, never frpc.toml.
std::filesystem::path trial_folder();
std::filesystem::path trial_config_path();
std::filesystem::path trial_log_path();
// Removes the trial's files, and its folder once empty; what is not there is fine.
void remove_trial_files();

using Sha256 = platform::Sha256Digest;

// The digest of this platform's frpc archive that the build was configured with, if any.
std::optional<Sha256> build_client_digest();

// What a player of a build without that digest is told when no address names one: that this
// copy is for trying only, and which settings an operator writes into `settings_file` (the
// config.json the program reads) to make it download frpc.
std::string no_digest_text(const std::filesystem::path& settings_file);

// The digest the archive at `url` must have: the "#sha256=" fragment of the address, else the
// build's digest, whatever the address. An error when neither is known or the fragment is not
// a digest.
Result<Sha256> expected_digest(const std::string& url,
                               const std::optional<Sha256>& build_digest = build_client_digest());

// The most the unpacked client may take (frpc is about 15 MB); the download's bound too.
inline constexpr uint64_t kMaxClientBytes = 256u * 1024 * 1024;

// Finds the regular-file entry whose last path component is the client's name (links, folders
// and devices of that name are passed over) and reads it, checking its CRC-32; its data goes to
// `sink` block by block, holes of a sparse entry as zeros in small pieces. An entry that would
// unpack to more than `max_bytes` fails with "解压失败: " before that much reaches the sink.
// Failure texts are those ensure_client returns.
using BlockSink = std::function<Status(std::string_view block)>;
Result<Ok> extract_client(std::string_view archive, const BlockSink& sink, uint64_t max_bytes = kMaxClientBytes);

// True when the path holds something that can be the client: a non-empty regular file that
// its owner may run. Anything else there counts as no client.
bool client_file_usable(const std::filesystem::path& path);

// Makes sure a usable client is in the data directory, downloading it when there is none. An
// address whose digest is not known is refused before any request. The failure text is the one
// shown to the user.
struct DownloadLimits {
  // A download fails once nothing has arrived for this long; however long the whole takes,
  // a slow link that keeps sending gets the client.
  std::chrono::milliseconds stall{30'000};
  size_t body_bytes = kMaxClientBytes;      // frp's archives are about 15 MB
  uint64_t client_bytes = kMaxClientBytes;  // the unpacked client
};

// What a download that broke off left for the next try: the archive's first bytes, the address
// they came from and what the site said of them. The next try asks for the rest (Range, with
// If-Range on the validator) and starts from zero when the site sends the whole archive again
// or a rest that does not fit. Only an answer with a validator is kept: without one a rest could
// belong to another file.
struct PartialDownload {
  std::string url;  // the address, its digest included
  std::string body;
  std::optional<uint64_t> total;  // the whole archive's length, when the site gave it
  std::string validator;          // a strong ETag or a Last-Modified date
};

// `progress`, when given, is told how far the download has got after each piece of it, the
// bytes of an earlier try included. `partial`, when given, keeps what a failed download got for
// the next call and is emptied once a download is over; without it every call starts from zero.
// The digest is computed while the archive arrives; a tar.gz is unpacked meanwhile into a
// temporary file, which takes the client's name only once the whole archive's digest matched
// (a ZIP, whose directory stands at its end, is unpacked once it is whole).
Result<Ok> ensure_client(const std::string& url, const DownloadLimits& limits = {},
                         const platform::ProgressFn& progress = {}, PartialDownload* partial = nullptr);

// Removes the client file (or an empty folder in its place) so that the next ensure_client
// fetches it again. Nothing there is fine.
Status discard_client();

// TOML basic string: quotes, backslashes and control characters escaped.
std::string toml_quoted(std::string_view text);

// frpc renders its whole configuration file as a Go text/template before it reads the TOML, so
// every "{{" of the text is written as the action {{"{{"}}, which renders as "{{". Text without
// "{{" is unchanged ("}}" outside an action is plain text to the template).
std::string frp_template_literal(std::string_view text);

// The name of the player's tunnel on frps, from the deployment's pattern (QM_PROXY_NAME when the
// program is built; "mc-java" by default): each "{remote_port}" in it is the players' port, so
// that the players of one operator each have a name of their own.
std::string proxy_name_pattern();
std::string proxy_name(std::string_view pattern, uint16_t remote_port);

// The configuration file's bytes: one TCP proxy, named after `name_pattern`, from
// 127.0.0.1:lan_port to the server's remote port; the values reach frpc exactly as given,
// whatever template text they hold.
std::string client_config_text(const AppConfig& config, uint16_t lan_port, const std::string& log_path,
                               std::string_view name_pattern = proxy_name_pattern());

// Writes frpc.toml into the data directory (owner-only, via a temporary file renamed into place;
// not flushed to disk: it is written anew before every start). The file it replaces is kept as
// replaced_client_config_path(), so that freeing it does not hold up the start.
Result<std::filesystem::path> write_client_config(const AppConfig& config, uint16_t lan_port);

// Nothing when the client can be started in `data_folder` (an absolute path), else why not, in
// the player's words: Windows gives no program a working folder longer than MAX_PATH allows.
std::optional<std::string> data_folder_refusal(const std::filesystem::path& data_folder);

// Which run of the client: hosting's on frpc.toml, which outlives the program (the tunnel goes
// on when the program ends), or the check-up's trial on its own file, which ends with the
// program, however it ends, and so never holds the tunnel's name on frps past it.
enum class ClientRun { hosting, trial };

// How start_client starts the client: the program's absolute path with "-c" and the run's
// configuration's absolute path, in the data directory, output to the null device.
platform::StartOptions client_start_options(ClientRun run = ClientRun::hosting);

// Starts the client as client_start_options says: hosting's in a session of its own (a closed
// terminal or Ctrl-C does not reach it); refused with data_folder_refusal's text. The replaced
// frpc.toml is then removed on a thread of its own.
Result<platform::ChildProcess> start_client();
// The same start for the trial, tied to the program (and, on Linux, to the calling thread: call
// it from the thread that waits for the trial's end).
Result<platform::ChildProcess> start_trial_client();

// True when start_client's error says the system would not run the client file itself (not a
// program for this system, or not allowed to run): a fresh copy may help, so the caller may
// discard_client() once and let the next ensure_client fetch it again.
bool client_start_refused(const Error& error);

// True when starting the client failed because the system's security software blocked it or
// removed it (the system's own errors for that).
bool client_blocked_by_security_software(const Error& error);

// What the player is told when security software blocked or removed the client: the folder to
// allow is named, since the client is fetched there again and again otherwise.
std::string security_software_text();

}  // namespace qm
