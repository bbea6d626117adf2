#include "supervisor.h"

#include <thread>

#include "detect.h"
#include "download_progress.h"
#include "report.h"
#include "status.h"
#include "tunnel.h"

namespace qm {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kOffPause{2000};
constexpr milliseconds kWaitingPause{2000};
constexpr milliseconds kRunningPause{5000};
constexpr milliseconds kProvisionFailedPause{3000};
constexpr milliseconds kStartPause{2000};
constexpr milliseconds kSettleWait{1500};
constexpr uint32_t kReportEvery = 8;

}  // namespace

SupervisorDeps system_supervisor_deps() {
  return SupervisorDeps{
      [](milliseconds d) { std::this_thread::sleep_for(d); },
      [] { return find_lan_port(); },
      [](const std::string& url, const ProgressFn& progress) { return ensure_client(url, {}, progress); },
      write_client_config,
      start_client,
      send_report,
  };
}

void run_supervisor_pass(AppState& state, EventSink& sink, const SupervisorDeps& deps) {
  const uint32_t pass = state.pass_count.fetch_add(1);

  if (!state.enabled.load()) {
    stop_client(state);
    set_last_port(state, std::nullopt);
    publish_status(sink, state, "已停止");
    deps.sleep(kOffPause);
    return;
  }

  std::optional<uint16_t> found = deps.find_lan_port();
  if (!found) {
    publish_status(sink, state, "等待你打开「对局域网开放」…");
    deps.sleep(kWaitingPause);
    return;
  }
  const uint16_t port = *found;
  const AppConfig snapshot = copy_config(state);
  const std::optional<uint16_t> last = read_last_port(state);
  const bool changed = !last || *last != port;
  const bool alive = client_is_running(state);

  if (alive && !changed) {
    publish_status(sink, state, "运行中 · 本地端口 " + std::to_string(port));
    if (pass % kReportEvery == 0) deps.send_report(snapshot, port);
    deps.sleep(kRunningPause);
    return;
  }

  Result<Ok> provided = deps.ensure_client(snapshot.frpc_url, download_publisher(state, sink));
  set_download(state, std::nullopt);  // the figures go with the download
  if (!provided) {
    publish_status(sink, state, "下载 frpc 失败：" + provided.error().message);
    deps.sleep(kProvisionFailedPause);
    return;
  }
  (void)deps.write_client_config(snapshot, port);  // started anyway, with whatever file is there
  stop_client(state);
  Result<platform::ChildProcess> started = deps.start_client();
  if (!started) {
    publish_status(sink, state, "启动 frpc 失败：" + started.error().message);
    deps.sleep(kStartPause);
    return;
  }
  if (!state.enabled.load()) {  // switched off during the start: this client is never stored
    end_process(*started);
    deps.sleep(kStartPause);
    return;
  }
  store_client(state, std::move(*started));
  set_last_port(state, port);
  deps.sleep(kSettleWait);
  publish_status(sink, state, "隧道启动中，本地端口 " + std::to_string(port));
  deps.send_report(snapshot, port);
  deps.sleep(kStartPause);
}

void run_supervisor(AppState& state, EventSink& sink, const SupervisorDeps& deps) {
  for (;;) run_supervisor_pass(state, sink, deps);
}

}  // namespace qm
