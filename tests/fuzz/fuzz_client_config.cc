// frpc.toml as frpc reads it: the file is read back by a real TOML parser (toml++), and every
// value is exactly the one we wrote, whatever the bytes of the settings and of the log path;
// no setting can add, drop or change a key; the program's own reader of the file agrees. The
// input is the three ports (two bytes each), then the server, the token and the log path
// separated by 0xFF bytes (never part of UTF-8).
//
// frpc renders the whole file as a Go text/template before it parses the TOML. With
// QM_FUZZ_FRP_TEMPLATE the check renders it first, as frpc does, for the one kind of action a
// literal value may hold: {{"..."}} (or {{`...`}}), which outputs its string.
#include <toml++/toml.h>
#include <utf8.h>

#include <algorithm>
#include <optional>

#include "mc-core/client_files.h"
#include "tests/fuzz/frp_template.h"
#include "tests/fuzz/fuzz_check.h"
#include "mc-core/tunnel.h"

namespace {

std::vector<std::string> keys_of(const toml::table& table) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : table) keys.emplace_back(key.str());
  std::sort(keys.begin(), keys.end());
  return keys;
}

template <class T, class View>
bool holds(const View& node, const T& expected) {
  std::optional<T> value = node.template value_exact<T>();
  return value && *value == expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  auto port_at = [&](size_t i) { return static_cast<uint16_t>(data[i] << 8 | data[i + 1]); };
  qm::AppConfig config;
  config.server_port = port_at(0);
  config.remote_port = port_at(2);
  const uint16_t lan_port = port_at(4);
  std::string_view rest = fuzz_bytes(data + 6, size - 6);
  std::string* fields[3] = {&config.server, &config.token, nullptr};
  std::string log_path;
  fields[2] = &log_path;
  for (std::string* field : fields) {
    size_t cut = rest.find('\xFF');
    *field = std::string(rest.substr(0, cut));
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  }
  // Settings are valid UTF-8 (their decoder refuses anything else) and so is the log path
  // (path_to_utf8 replaces what is not): other bytes never reach the writer.
  for (std::string* field : fields)
    if (!utf8::is_valid(field->begin(), field->end())) return 0;

  std::string text = qm::client_config_text(config, lan_port, log_path);
  // The program's own reader of the file (for a client left from an earlier run) gets back the
  // settings it was written with.
  qm::Result<qm::ClientFileSettings> back = qm::parse_client_config(text);
  if (!back) std::fprintf(stderr, "%s\n", back.error().message.c_str());
  QM_FUZZ_CHECK(back, "the program cannot read back the frpc.toml it wrote");
  QM_FUZZ_CHECK(back->tunnel == qm::tunnel_settings_of(config) && back->local_port == lan_port,
                "the program reads other settings back from the frpc.toml it wrote");
#ifdef QM_FUZZ_FRP_TEMPLATE
  std::optional<std::string> rendered = render_string_actions(text);
  QM_FUZZ_CHECK(rendered, "a setting reaches frpc's template engine as an action");
  text = *rendered;
#endif
  toml::table file;
  try {
    file = toml::parse(text);
  } catch (const toml::parse_error& e) {
    std::fprintf(stderr, "%s\n--- frpc.toml ---\n%s\n", std::string(e.description()).c_str(), text.c_str());
    QM_FUZZ_CHECK(false, "frpc.toml is not valid TOML");
  }
  QM_FUZZ_CHECK((keys_of(file) == std::vector<std::string>{"auth", "log", "proxies", "serverAddr", "serverPort"}),
                "the file's keys are not the ones written");
  QM_FUZZ_CHECK(holds(file["serverAddr"], config.server), "serverAddr differs from the server");
  QM_FUZZ_CHECK(holds<int64_t>(file["serverPort"], config.server_port), "serverPort differs");
  const toml::table* auth = file["auth"].as_table();
  QM_FUZZ_CHECK(auth && keys_of(*auth) == std::vector<std::string>{"token"}, "auth holds other keys than token");
  QM_FUZZ_CHECK(holds(file["auth"]["token"], config.token), "auth.token differs from the token");
  const toml::table* log = file["log"].as_table();
  QM_FUZZ_CHECK(log && (keys_of(*log) == std::vector<std::string>{"level", "to"}), "log holds other keys");
  QM_FUZZ_CHECK(holds(file["log"]["level"], std::string("info")), "log.level differs");
  QM_FUZZ_CHECK(holds(file["log"]["to"], log_path), "log.to differs from the log path");
  const toml::array* proxies = file["proxies"].as_array();
  QM_FUZZ_CHECK(proxies && proxies->size() == 1 && proxies->front().is_table(), "not exactly one proxy");
  const toml::table& proxy = *proxies->front().as_table();
  QM_FUZZ_CHECK((keys_of(proxy) == std::vector<std::string>{"localIP", "localPort", "name", "remotePort", "type"}),
                "the proxy's keys are not the ones written");
  toml::node_view<const toml::node> p{&proxy};
  QM_FUZZ_CHECK(holds(p["name"], std::string("mc-java")) && holds(p["type"], std::string("tcp")) &&
                    holds(p["localIP"], std::string("127.0.0.1")),
                "the proxy's fixed values differ");
  QM_FUZZ_CHECK(holds<int64_t>(p["localPort"], lan_port), "localPort differs from the LAN port");
  QM_FUZZ_CHECK(holds<int64_t>(p["remotePort"], config.remote_port), "remotePort differs");
  return 0;
}
