// What the tunnel client's own files say: the settings in the frpc.toml this program wrote,
// and the outcome frpc wrote into frpc.log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mc-core/config.h"
#include "mc-core/base/result.h"

namespace qm {

// The settings that reach frpc.toml; a client runs with the ones it was started with.
struct TunnelSettings {
  std::string server;
  uint16_t server_port = 0;
  std::string token;
  uint16_t remote_port = 0;

  bool operator==(const TunnelSettings&) const = default;
};

TunnelSettings tunnel_settings_of(const AppConfig& config);

// frpc.toml read back: the settings and the LAN port of its one proxy.
struct ClientFileSettings {
  TunnelSettings tunnel;
  uint16_t local_port = 0;
};

// Reads the file this program writes (client_config_text): serverAddr, serverPort and
// auth.token at the top, localPort and remotePort in the one proxy. Read the way frpc reads it:
// the template escape {{"{{"}} gives "{{", then the text is parsed as TOML. Any other template
// action, TOML that does not parse, a missing key, another number of proxies or a value of
// another kind is an error.
Result<ClientFileSettings> parse_client_config(std::string_view text);

// The kinds of trouble frpc reports, as the status names them.
enum class ProblemKind {
  token_refused,
  server_unreachable,
  port_in_use,
  port_not_allowed,
  port_unavailable,
  proxy_exists,
  unknown,
};
std::string_view problem_kind_name(ProblemKind kind);

struct ClientProblem {
  ProblemKind kind = ProblemKind::unknown;
  std::string text;  // frpc's own line, without its time, level and source location

  bool operator==(const ClientProblem&) const = default;
};

// What a stretch of frpc.log says about the proxy.
struct LogVerdict {
  bool saw_success = false;  // some line says "start proxy success"
  // The last line that said how the proxy stands: nothing when no such line came; a value with
  // no problem for a success, else the failure it names.
  std::optional<std::optional<ClientProblem>> last;
};

// Classifies complete log lines (any bytes; a line without its final line feed counts too).
LogVerdict classify_client_log(std::string_view text);

// Where a client's log begins: the file's size now (0 when it is missing).
uint64_t client_log_end(const std::filesystem::path& log);

// New text of the log since `offset`: complete lines only, at most `max_bytes` (when more has
// been written, the newest lines are kept). `offset` moves past what was read; a file that has
// become shorter (frpc renames it daily and starts a new one) is read from its start.
std::string read_new_log_lines(const std::filesystem::path& log, uint64_t& offset, uint64_t max_bytes = 64 * 1024);

}  // namespace qm
