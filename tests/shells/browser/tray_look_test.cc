// What the notification-area icon shows, from the status the page is sent.
#include "shells/browser/tray_look.h"

#include <gtest/gtest.h>

#include <set>

#include "tests/support/state_table.h"

namespace qm {
namespace {

// The icon says what the page says: its tooltip is the program's name and the headline the
// program wrote for the page, in every state; the middle entry turns hosting on or off as the
// switch stands.
TEST(TrayLook, TheTooltipIsTheStateLineAndTheMenuFollowsTheSwitch) {
  auto status_of = [](const test::StateCase& c) {
    RunStatus s;
    s.enabled = c.facts.enabled;
    s.frpc_running = c.facts.frpc_running;
    s.tunnel_up = c.facts.tunnel_up;
    s.story = tell_story(c.facts, c.said, test::state_table_settings());
    return s;
  };
  struct Case {
    RunStatus status;
    std::string tooltip, toggle;
  };
  std::vector<Case> cases;
  for (const test::StateCase& c : test::state_table())
    cases.push_back({status_of(c), "quillmarsh MC：" + c.told.headline, c.facts.enabled ? "停止开服" : "一键开服"});
  // An adopted client whose switch was turned off by the player (the tunnel may still answer).
  test::StateCase adopted = test::state_table().back();
  adopted.facts.tunnel_up = true;
  cases.push_back({status_of(adopted), "quillmarsh MC：✅ 隧道在线，朋友能连了", "一键开服"});
  // A status without a story (a program just started) reads as hosting off.
  cases.push_back({RunStatus{}, "quillmarsh MC：未开服", "一键开服"});
  for (const Case& c : cases) {
    platform::TrayLook look = tray_look(glance_at_status(c.status));
    EXPECT_EQ(look.tooltip, c.tooltip) << c.status.story.headline;
    EXPECT_EQ(look.toggle_label, c.toggle) << c.status.story.headline;
    EXPECT_LE(look.tooltip.size(), 127u) << "Windows shows at most 127 UTF-16 units";
    std::set<std::string> entries = {look.open_label, look.quit_label, tray_look(StatusGlance{}).toggle_label,
                                     tray_look(StatusGlance{true, true, true, ""}).toggle_label};
    EXPECT_EQ(entries.size(), 4u) << "no two entries read alike";
  }
}

}  // namespace
}  // namespace qm
