// The real frp server on loopback for the tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/net.h"
#include "process_support.h"
#include "test_support.h"
#include "status.h"
#include "tunnel.h"

namespace qm::test {

// The real frp server of the host, on loopback, for the tests (the Linux frps also under wine).
class Frps {
 public:
  // frps with token authentication on 127.0.0.1:bind_port; players reach proxies on 127.0.0.1.
  Frps(const std::filesystem::path& folder, uint16_t bind_port, const std::string& token,
       const std::string& extra_lines = "")
      : config_(folder / "frps.toml"), port_(bind_port) {
    write_text(config_, "bindAddr = \"127.0.0.1\"\nbindPort = " + std::to_string(bind_port) +
                            "\nproxyBindAddr = \"127.0.0.1\"\nauth.token = " + toml_quoted(token) +
                            // A file, not standard output: nobody reads that pipe, and a full pipe stalls frps.
                            "\nlog.to = " + toml_quoted(host_path(folder / "frps.log")) + "\n" +
                            extra_lines);
    helper_ = std::make_unique<Helper>(std::vector<std::string>{tools_dir() + "/frps", "-c", host_path(config_)});
  }
  // True once frps accepts connections.
  bool ready(int timeout_ms = 10000) {
    for (int waited = 0; waited < timeout_ms; waited += 50) {
      if (platform::tcp_connect(platform::loopback_v4(port_), std::chrono::seconds(1)).ok()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  std::filesystem::path config_;
  uint16_t port_;
  std::unique_ptr<Helper> helper_;
};

// The real frp client of this platform's build (frpc, or frpc.exe under wine).
inline std::filesystem::path client_program() { return QM_TEST_CLIENT_PROGRAM; }

// Puts the real frpc where provisioning would have put it.
inline void install_real_frpc(const std::filesystem::path& target) {
  std::filesystem::create_directories(target.parent_path());
  std::filesystem::copy_file(client_program(), target, std::filesystem::copy_options::overwrite_existing);
}

}  // namespace qm::test
