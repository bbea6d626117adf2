// The check-up's two timed steps against their floors, alternated:
//  - its login with hosting off (a trial frpc against the real frps on loopback, until its log
//    gives the verdict, the client ended and its files removed), against the same frpc started
//    directly with the same configuration, from its start to its own "start proxy success" line
//    (the time frpc itself writes on the line, so that no reading of the log adds to the floor);
//  - its status request to a public port where another service answers with a banner, against
//    the first read of that banner.
// Usage: checkup_bench [ROUNDS]   (default 21)
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/frp_support.h"
#include "tests/support/net_support.h"
#include "tests/support/test_support.h"
#include "bench/bench_support.h"
#include "mc-core/checkup.h"
#include "mc-core/game_status.h"
#include "mc-core/platform/net.h"
#include "mc-core/platform/env.h"
#include "mc-core/platform/process.h"
#include "mc-core/tunnel.h"

using namespace qm;
using namespace std::chrono_literals;

namespace {

// The wall-clock time frpc wrote on the first line that holds `marker`, in microseconds since
// the epoch (frpc writes local time to the millisecond).
std::optional<double> logged_time_us(const std::string& log, std::string_view marker) {
  size_t at = log.find(marker);
  if (at == std::string::npos) return std::nullopt;
  size_t line = log.rfind('\n', at);
  line = line == std::string::npos ? 0 : line + 1;
  std::tm tm{};
  int ms = 0;
  if (std::sscanf(log.c_str() + line, "%d-%d-%d %d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &ms) != 7)
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  return static_cast<double>(std::mktime(&tm)) * 1e6 + ms * 1e3;
}

double now_us() {
  return std::chrono::duration<double, std::micro>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A service that is not a world: its banner as soon as a visitor connects, then nothing.
void serve_banner(test::Listener& listener) {
  for (;;) {
    std::optional<platform::TcpStream> visitor = listener.accept_within(std::chrono::hours(1));
    if (!visitor) continue;
    visitor->send_all("SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\r\n");
    std::thread([v = std::move(*visitor)]() mutable {
      unsigned char sink[256];
      v.set_timeouts(std::chrono::seconds(3));
      while (v.receive_once(sink, sizeof sink) > 0) {
      }
    }).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 21;
  test::TempDir dir;
  test::set_env("APPDATA", platform::path_to_utf8(dir.path()));
  const std::string token = "checkup-bench-token";
  test::Frps frps(dir / "frps", token);
  if (!frps.ready()) bench::fail(frps.why());
  test::install_real_frpc(client_exe_path());
  test::HeldPort remote;
  AppConfig config{"127.0.0.1", frps.port(), token, remote.port(), "", ""};
  const uint16_t lan_port = 9;
  TrialDeps deps{start_trial_client, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};

  // The floor's frpc, with the same configuration in a folder of its own.
  const std::filesystem::path floor_folder = dir / "floor";
  std::filesystem::create_directories(floor_folder);
  const std::filesystem::path floor_log = floor_folder / "frpc.log", floor_config = floor_folder / "frpc.toml";
  test::write_text(floor_config, client_config_text(config, lan_port, platform::path_to_utf8(floor_log)));
  std::vector<double> trial_us, floor_us, ratios;
  const double load_before = bench::load_average();
  auto trial = [&] {
    double took = bench::elapsed_us([&] {
      LoginFinding found = trial_login(config, lan_port, 10s, deps);
      if (!found.verdict || *found.verdict) bench::fail("the trial frpc did not log in");
    });
    trial_us.push_back(took);
  };
  auto floor = [&] {
    std::filesystem::remove(floor_log);
    const double started = now_us();
    auto client = platform::start_process({client_exe_path(), {"-c", platform::path_to_utf8(floor_config)}});
    if (!client) bench::fail("frpc does not start: " + client.error().message);
    std::optional<double> success;
    for (int i = 0; i < 10000 && !success; ++i) {
      success = logged_time_us(test::read_text(floor_log), "start proxy success");
      if (!success) std::this_thread::sleep_for(1ms);
    }
    (void)client->terminate();
    (void)client->wait();
    if (!success) bench::fail("the floor's frpc did not start its proxy");
    floor_us.push_back(*success - started);
  };
  trial();
  floor();
  trial_us.clear(), floor_us.clear();
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0) {
      trial();
      floor();
    } else {
      floor();
      trial();
    }
    ratios.push_back(trial_us.back() / floor_us.back());
  }
  const double load_after = bench::load_average();
  std::printf(
      "check-up's login, hosting off: %.1f ms (p90 %.1f); floor, frpc's start to its success line: %.1f ms "
      "(p90 %.1f); ratio median %.2f, p90 %.2f; %d rounds, load %.2f to %.2f\n",
      bench::quantile(trial_us, 0.5) / 1000, bench::quantile(trial_us, 0.9) / 1000,
      bench::quantile(floor_us, 0.5) / 1000, bench::quantile(floor_us, 0.9) / 1000, bench::quantile(ratios, 0.5),
      bench::quantile(ratios, 0.9), rounds, load_before, load_after);

  // Another service's banner on the public port.
  test::Listener listener("127.0.0.1", 64);
  const uint16_t banner_port = listener.port();
  std::thread([&listener] { serve_banner(listener); }).detach();
  bench::Alternated banner = bench::alternate(
      rounds, 1,
      [&] {
        StatusExchange e = exchange_status(platform::loopback_v4(banner_port), "127.0.0.1", banner_port,
                                           std::chrono::milliseconds(1500));
        if (e.outcome != StatusExchange::Outcome::not_status) bench::fail("the banner was not told from a world");
      },
      [&] {
        auto stream = platform::tcp_connect(platform::loopback_v4(banner_port), 1500ms);
        if (!stream) bench::fail("cannot connect to the banner's service");
        unsigned char first[256];
        (void)stream->set_timeouts(1500ms);
        if (stream->receive_once(first, sizeof first) <= 0) bench::fail("the banner did not come");
      });
  bench::print_alternated("status request to another service's banner (floor: its first read)", banner);
  return 0;
}
