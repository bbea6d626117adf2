// The operator's world for the end-to-end tests: the real frps, the operator's site serving frp's
// release with the real client, a real Minecraft world (tests/node/mc-server.js), and the
// settings that point the program at them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/archive_support.h"
#include "mc-core/config.h"
#include "tests/support/frp_support.h"
#include "tests/support/http_test_server.h"
#include "tests/support/net_support.h"
#include "tests/support/process_support.h"
#include "tests/support/status_support.h"

namespace qm::test {

// frp's release as frp makes it and the operator's site serves it: one folder named after the
// archive holding a LICENSE and the client, served under /frp/.
struct Release {
  std::string path;     // on the site
  std::string archive;  // its bytes
};

// The release archive `name` (frp_0.71.0_linux_amd64.tar.gz, or frp_0.71.0_windows_amd64.zip)
// holding the client program `client` (frpc, or frpc.exe).
inline Release frp_release(const std::string& name, const std::filesystem::path& client) {
  const bool zip = name.ends_with(".zip");
  const std::string folder = name.substr(0, name.size() - (zip ? 4 : 7));
  return {"/frp/" + name, make_archive({{folder + "/LICENSE", "MIT License"},
                                        {folder + "/" + client.filename().string(), read_text(client)}},
                                       zip ? ArchiveKind::zip_deflate : ArchiveKind::tar_gz)};
}

// This build's own release: the archive the settings' default address names, with this
// platform's client.
inline Release this_platforms_release() { return frp_release(QM_TEST_CLIENT_ARCHIVE, client_program()); }

// Settings that point the program at an frps on loopback and at no site: the client is the one
// a test installed, never downloaded.
inline AppConfig loopback_settings(uint16_t frps_port, const std::string& token, uint16_t public_port) {
  return {"127.0.0.1", frps_port, token, public_port, "", default_frpc_url()};
}

struct WorldOptions {
  std::string token;
  // What the site serves (this build's release unless told); none: no site, and the settings
  // name no site and the default client.
  std::optional<Release> release = this_platforms_release();
  std::vector<std::string> game_options;  // mc-server.js's ("--banner=PORT" …)
};

// The operator's frps, site and a Minecraft world, each on a port held for the world's whole
// life; frps keeps its files in `home`, the user's data folder, where settings go too.
struct OperatorWorld {
  OperatorWorld(std::filesystem::path home_folder, WorldOptions world_options)
      : options(std::move(world_options)),
        home(std::move(home_folder)),
        frps(home, frps_port, options.token),
        game(start_minecraft_server_with(options.game_options, {game_port})) {
    if (!options.release) return;
    site.emplace();
    site->answer(options.release->path, {200, options.release->archive});
    site->answer("/api/report", {200, "ok"});
  }

  // True once frps and the world accept players; otherwise why() says which did not.
  bool ready() {
    if (!frps.ready()) {
      why_ = frps.why();
      return false;
    }
    if (!game.wait_for("ready")) {
      why_ = "the Minecraft world never said it was ready";
      return false;
    }
    return true;
  }
  const std::string& why() const { return why_; }

  // The settings that point the program at this world.
  AppConfig settings() const {
    if (!site) return loopback_settings(frps_port, options.token, public_port);
    return {"127.0.0.1",   frps_port,
            options.token, public_port,
            site->url(""), site->url(options.release->path) + "#sha256=" + sha256_hex(options.release->archive)};
  }
  std::filesystem::path settings_file() const { return home / "quillmarsh-mc" / "config.json"; }
  Status write_settings() const { return write_config(settings(), settings_file()); }

  // The launcher's log, where the game names the port of a world opened to LAN.
  std::filesystem::path launcher_log() const { return home / ".minecraft" / "logs" / "latest.log"; }

  // What the site was asked for its reports, in order.
  std::vector<HttpRequest> reports() {
    std::vector<HttpRequest> out;
    for (auto& r : site->requests())
      if (r.path == "/api/report") out.push_back(r);
    return out;
  }

  const WorldOptions options;
  const std::filesystem::path home;
  const HeldPort frps_port, public_port, game_port;
  Frps frps;
  std::optional<HttpServer> site;
  Helper game;

 private:
  std::string why_;
};

}  // namespace qm::test
