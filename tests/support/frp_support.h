// The real frp server on loopback for the tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "mc-core/platform/net.h"
#include "tests/support/process_support.h"
#include "tests/support/test_support.h"
#include "app/status.h"
#include "mc-core/tunnel.h"

namespace qm::test {

// The real frp server of the host, on loopback, for the tests (the Linux frps also under wine).
// Its ports come from its configuration: the bind port, and the proxies' public ports that
// frpc asks for. Each is a test::HeldPort that the test keeps for the life of frps: frps listens
// on a held port beside the holder (see HeldPort), and no other program is handed it in between,
// so there is nothing to retry. frps that ends at once (a port it could not bind, a refused
// configuration) is reported by ready() with frps's own log.
class Frps {
 public:
  // frps with token authentication on 127.0.0.1:bind_port; players reach proxies on 127.0.0.1.
  Frps(const std::filesystem::path& folder, uint16_t bind_port, const std::string& token,
       const std::string& extra_lines = "")
      : config_(folder / "frps.toml"), log_(folder / "frps.log"), port_(bind_port) {
    // Before the log's host name is asked: wine names no file of a folder that is not there yet.
    std::filesystem::create_directories(folder);
    write_text(config_, "bindAddr = \"127.0.0.1\"\nbindPort = " + std::to_string(bind_port) +
                            "\nproxyBindAddr = \"127.0.0.1\"\nauth.token = " + toml_quoted(token) +
                            // A file, not standard output: nobody reads that pipe, and a full pipe stalls frps.
                            "\nlog.to = " + toml_quoted(host_path(log_)) + "\n" + extra_lines);
    helper_ = std::make_unique<Helper>(std::vector<std::string>{tools_dir() + "/frps", "-c", host_path(config_)});
  }
  // frps on a port of its own, held by this object.
  Frps(const std::filesystem::path& folder, const std::string& token, const std::string& extra_lines = "")
      : Frps(OwnPort{}, folder, token, extra_lines) {}
  uint16_t port() const { return port_; }
  // True once frps accepts connections; false (with frps's log in `why`) when it ended or the
  // time ran out.
  bool ready(int timeout_ms = 10000) {
    bool ended = false;
    bool up = wait_until(
        [&] {
          ended = ended || helper_->wait_exit(0) != -1;
          return ended || platform::tcp_connect(platform::loopback_v4(port_), std::chrono::seconds(1)).ok();
        },
        std::chrono::milliseconds(timeout_ms), std::chrono::milliseconds(50));
    if (up && !ended) return true;
    why_ = "frps is not up: " + read_text(log_);
    return false;
  }
  const std::string& why() const { return why_; }

 private:
  struct OwnPort {
    HeldPort held;
  };
  Frps(OwnPort own, const std::filesystem::path& folder, const std::string& token, const std::string& extra_lines)
      : Frps(folder, own.held.port(), token, extra_lines) {
    held_ = std::move(own.held);
  }

  std::filesystem::path config_, log_;
  uint16_t port_;
  std::optional<HeldPort> held_;  // when frps was given no port
  std::unique_ptr<Helper> helper_;
  std::string why_;
};

// The real frp client of this platform's build (frpc, or frpc.exe under wine).
inline std::filesystem::path client_program() { return QM_TEST_CLIENT_PROGRAM; }

// Puts the real frpc where provisioning would have put it.
inline void install_real_frpc(const std::filesystem::path& target) {
  std::filesystem::create_directories(target.parent_path());
  std::filesystem::copy_file(client_program(), target, std::filesystem::copy_options::overwrite_existing);
}

// Another user's frpc with a proxy of another name on `remote_port`, up once frps took it.
inline std::unique_ptr<Helper> someone_elses_proxy(const std::filesystem::path& folder, uint16_t frps_port,
                                                   uint16_t remote_port, const std::string& token) {
  std::filesystem::create_directories(folder);
  write_text(folder / "frpc.toml",
             "serverAddr = \"127.0.0.1\"\nserverPort = " + std::to_string(frps_port) +
                 "\nauth.token = " + toml_quoted(token) + "\nlog.to = " + toml_quoted(host_path(folder / "frpc.log")) +
                 "\n[[proxies]]\nname = \"someone-else\"\ntype = \"tcp\"\nlocalIP = \"127.0.0.1\"\n"
                 "localPort = 9\nremotePort = " +
                 std::to_string(remote_port) + "\n");
  auto holder =
      std::make_unique<Helper>(std::vector<std::string>{tools_dir() + "/frpc", "-c", host_path(folder / "frpc.toml")});
  (void)wait_until([&] { return read_text(folder / "frpc.log").find("start proxy success") != std::string::npos; },
                   std::chrono::milliseconds(10000), std::chrono::milliseconds(25));
  return holder;
}

}  // namespace qm::test
