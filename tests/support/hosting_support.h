// The program hosting towards a test's own frps on loopback, for the tests that start frps
// themselves (each in its own way, or not at once): the ports held, the real client installed,
// the settings pointing at them and the switch on, off again at the end.
#pragma once

#include <filesystem>
#include <string>

#include "tests/support/frp_support.h"
#include "tests/support/operator_world.h"
#include "app/state.h"
#include "mc-core/tunnel.h"

namespace qm::test {

struct LoopbackHosting {
  // The data folder (the APPDATA a test has set) must be in place first: the client goes there.
  explicit LoopbackHosting(const std::filesystem::path& settings_file, const std::string& token = "right")
      : state(loopback_settings(frps_port, token, public_port), settings_file) {
    install_real_frpc(client_exe_path());
    switch_hosting_on(state);
  }
  ~LoopbackHosting() { switch_hosting_off(state); }

  const HeldPort frps_port, public_port;  // for frps and its players' port, as long as the test runs
  AppState state;
};

}  // namespace qm::test
