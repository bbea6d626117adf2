#include "tray_look.h"

namespace qm {

StatusGlance glance_at_status(const RunStatus& status) {
  return StatusGlance{status.enabled, status.frpc_running, status.tunnel_up};
}

std::string state_line(const StatusGlance& status) {
  if (status.tunnel_up) return "✅ 隧道在线，朋友能连了";
  if (status.enabled && status.frpc_running) return "连接中…";
  if (status.enabled) return "等待局域网端口…";
  return "未开服";
}

platform::TrayLook tray_look(const StatusGlance& status) {
  return {"quillmarsh MC：" + state_line(status), "打开控制页", status.enabled ? "停止开服" : "一键开服", "退出"};
}

}  // namespace qm
