#include "app/checkup_deps.h"

#include <thread>

#include "app/status.h"
#include "mc-core/tunnel.h"

namespace qm {

namespace {

// The trial forwards the world's port; without a world, the game's default (nothing is sent
// through the trial's proxy).
constexpr uint16_t kTrialPortWithoutWorld = 25565;

}  // namespace

LoginFinding hosting_login(AppState& state, std::optional<uint16_t> lan_port, std::chrono::milliseconds timeout) {
  const HostingView h = view_hosting(state);
  if (h.enabled) {
    LoginFinding out;
    // The hosting's client ended on a refusal its log named: that is the login's verdict.
    if (!h.running && h.problem) {
      out.from = LoginFinding::From::hosting_log;
      out.verdict.emplace(*h.problem);
      return out;
    }
    if (!h.running) {
      out.why_none = "已经开服，但 frpc 还没有在运行（" + status_at_a_glance(state).story.headline + "）";
      out.why_none_advice = "按上面状态栏的提示处理，等程序启动 frpc 之后再体检一次";
      return out;
    }
    out.from = LoginFinding::From::running_client;
    if (h.proxy_started && !h.proxy_failed)
      out.verdict.emplace(std::nullopt);
    else if (h.proxy_failed && h.problem)
      out.verdict.emplace(*h.problem);
    return out;
  }
  TrialDeps trial{start_trial_client, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
  return trial_login(copy_config(state), lan_port.value_or(kTrialPortWithoutWorld), timeout, trial);
}

CheckupDeps system_checkup_deps(AppState& state) {
  CheckupDeps deps;
  deps.find_world = [](std::chrono::milliseconds timeout) {
    return find_world_within(system_discovery_sources(), timeout);
  };
  deps.resolve = resolve_within;
  deps.connect = platform::tcp_connect;
  deps.login = [&state](std::optional<uint16_t> lan_port, std::chrono::milliseconds timeout) {
    return hosting_login(state, lan_port, timeout);
  };
  deps.exchange = exchange_status;
  deps.accounts = [&state](const WorldFinding& world) {
    return accounts_of_world(state, world.found.port, world.status.status);
  };
  return deps;
}

}  // namespace qm
