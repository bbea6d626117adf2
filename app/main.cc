// Until the window exists, the program shows what the core knows: where its settings come from,
// the status it would publish, and the LAN port discovery finds.
#include <cstdio>

#include "config.h"
#include "detect.h"
#include "status.h"

int main() {
  auto [config, path] = qm::load_config();
  qm::AppState state(config, path);
  std::printf("settings file: %s\n", path.c_str());
  std::printf("frps server: %s:%u, players' port %u, token %s\n", config.server.c_str(), config.server_port,
              config.remote_port, config.token.empty() ? "not set" : "set");
  std::printf("data directory: %s\n", qm::data_dir().c_str());
  std::printf("status: %s\n", qm::encode_status(qm::compute_status(state, "")).c_str());
  auto port = qm::find_lan_port();
  if (port)
    std::printf("LAN game found on port %u\n", *port);
  else
    std::printf("no LAN game found\n");
  return 0;
}
