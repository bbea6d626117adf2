#include "shells/browser/tray_look.h"

#include "app/status_story.h"

namespace qm {

StatusGlance glance_at_status(const RunStatus& status) {
  return StatusGlance{status.enabled, status.frpc_running, status.tunnel_up, status.story.headline};
}

std::string state_line(const StatusGlance& status) { return status.headline.empty() ? kOffHeadline : status.headline; }

platform::TrayLook tray_look(const StatusGlance& status) {
  return {"quillmarsh MC：" + state_line(status), "打开控制页", status.enabled ? "停止开服" : "一键开服", "退出"};
}

}  // namespace qm
