// The program's reader of a frpc.toml left by an earlier run (it decides whether the client
// still running there may be kept), on any bytes in that file: what it reads is what frpc reads
// from the same file (rendered as a template, then parsed by a real TOML parser, toml++), and
// settings it reads, written again by the program, read back the same.
#include <toml++/toml.h>

#include "mc-core/client_files.h"
#include "tests/fuzz/frp_template.h"
#include "tests/fuzz/fuzz_check.h"
#include "mc-core/tunnel.h"

namespace {

// The value frpc gets for a key, as our reader names it ("auth.token" is the table auth's key).
toml::node_view<const toml::node> at_path(const toml::table& file, std::string_view dotted) {
  return toml::node_view<const toml::node>(file).at_path(dotted);
}

template <class T>
bool holds(toml::node_view<const toml::node> node, const T& expected) {
  std::optional<T> value = node.template value_exact<T>();
  return value && *value == expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz_bytes(data, size);
  qm::Result<qm::ClientFileSettings> read = qm::parse_client_config(text);
  if (!read) return 0;
  const qm::TunnelSettings& t = read->tunnel;

  // Written again by the program, the settings read back the same.
  qm::AppConfig config;
  config.server = t.server;
  config.server_port = t.server_port;
  config.token = t.token;
  config.remote_port = t.remote_port;
  qm::Result<qm::ClientFileSettings> again =
      qm::parse_client_config(qm::client_config_text(config, read->local_port, "frpc.log"));
  QM_FUZZ_CHECK(again && again->tunnel == t && again->local_port == read->local_port,
                "settings read from a file do not survive being written again");

  // frpc's view of the same file. A file frpc itself would refuse runs no client, so only a
  // file it reads is compared.
  std::optional<std::string> rendered = render_string_actions(text);
  QM_FUZZ_CHECK(rendered, "the reader took a file whose template frpc would execute");
  toml::table file;
  try {
    file = toml::parse(*rendered);
  } catch (const toml::parse_error&) {
    return 0;
  }
  QM_FUZZ_CHECK(holds(at_path(file, "serverAddr"), t.server), "frpc reads another serverAddr");
  QM_FUZZ_CHECK(holds<int64_t>(at_path(file, "serverPort"), t.server_port), "frpc reads another serverPort");
  QM_FUZZ_CHECK(holds(at_path(file, "auth.token"), t.token), "frpc reads another auth.token");
  const toml::array* proxies = file["proxies"].as_array();
  QM_FUZZ_CHECK(proxies && proxies->size() == 1 && proxies->front().is_table(), "frpc reads another number of proxies");
  const toml::table& proxy = *proxies->front().as_table();
  QM_FUZZ_CHECK(holds<int64_t>(at_path(proxy, "localPort"), read->local_port), "frpc reads another localPort");
  QM_FUZZ_CHECK(holds<int64_t>(at_path(proxy, "remotePort"), t.remote_port), "frpc reads another remotePort");
  return 0;
}
