// What the notification-area icon shows, from the status the page is sent.
#include "tray_look.h"

#include <gtest/gtest.h>

#include <set>

#include "state_table.h"

namespace qm {
namespace {

// The icon says what the page says: its tooltip is the program's name and the headline the
// program wrote for the page, in every state; the middle entry turns hosting on or off as the
// switch stands.
TEST(TrayLook, TheTooltipIsTheStateLineAndTheMenuFollowsTheSwitch) {
  struct Case {
    std::string status;
    std::string tooltip, toggle;
  };
  std::vector<Case> cases;
  for (const test::StateCase& c : test::state_table())
    cases.push_back(
        {test::state_status(c).dump(), "quillmarsh MC：" + c.told.headline, c.facts.enabled ? "停止开服" : "一键开服"});
  // An adopted client whose switch was turned off by the player (the tunnel may still answer).
  test::StateCase adopted = test::state_table().back();
  adopted.facts.tunnel_up = true;
  cases.push_back({test::state_status(adopted).dump(), "quillmarsh MC：✅ 隧道在线，朋友能连了", "一键开服"});
  // A status without a story (none is sent so) shows the state of a program just started.
  cases.push_back({R"({"enabled":false,"frpc_running":false,"tunnel_up":false})", "quillmarsh MC：未开服", "一键开服"});
  std::set<std::string> entries;
  for (const Case& c : cases) {
    std::optional<StatusGlance> glance = glance_at_status(c.status);
    ASSERT_TRUE(glance) << c.status;
    platform::TrayLook look = tray_look(*glance);
    EXPECT_EQ(look.tooltip, c.tooltip) << c.status;
    EXPECT_EQ(look.toggle_label, c.toggle) << c.status;
    EXPECT_LE(look.tooltip.size(), 127u) << "Windows shows at most 127 UTF-16 units";
    entries = {look.open_label, look.quit_label, tray_look(StatusGlance{}).toggle_label,
               tray_look(StatusGlance{true, true, true, ""}).toggle_label};
    EXPECT_EQ(entries.size(), 4u) << "no two entries read alike";
  }
}

TEST(TrayLook, OnlyAStatusObjectGivesAGlance) {
  EXPECT_EQ(glance_at_status(R"({"enabled":true,"frpc_running":false,"tunnel_up":true})"),
            (StatusGlance{true, false, true}));
  for (const char* not_a_status : {"null", "[]", "{", "\"enabled\""})
    EXPECT_EQ(glance_at_status(not_a_status), std::nullopt) << not_a_status;
  EXPECT_EQ(glance_at_status(R"({"enabled":"yes"})"), StatusGlance{}) << "only a boolean counts";
}

}  // namespace
}  // namespace qm
