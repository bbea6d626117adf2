#include "tray_look.h"

#include <nlohmann/json.hpp>

#include "status_story.h"

namespace qm {

std::optional<StatusGlance> glance_at_status(std::string_view payload_json) {
  nlohmann::json status = nlohmann::json::parse(payload_json, nullptr, false);
  if (!status.is_object()) return std::nullopt;
  auto flag = [&](const char* key) {
    auto it = status.find(key);
    return it != status.end() && it->is_boolean() && it->get<bool>();
  };
  StatusGlance glance{flag("enabled"), flag("frpc_running"), flag("tunnel_up"), ""};
  auto story = status.find("story");
  if (story != status.end() && story->is_object()) glance.headline = story->value("headline", "");
  return glance;
}

std::string state_line(const StatusGlance& status) { return status.headline.empty() ? kOffHeadline : status.headline; }

platform::TrayLook tray_look(const StatusGlance& status) {
  return {"quillmarsh MC：" + state_line(status), "打开控制页", status.enabled ? "停止开服" : "一键开服", "退出"};
}

}  // namespace qm
