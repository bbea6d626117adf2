// What the notification-area icon shows, from the status the page is sent.
#include "tray_look.h"

#include <gtest/gtest.h>

#include <set>

namespace qm {
namespace {

// The icon says what the page says: its tooltip is the program's name and the page's state line,
// each state its own line; the middle entry turns hosting on or off as the switch stands.
TEST(TrayLook, TheTooltipIsTheStateLineAndTheMenuFollowsTheSwitch) {
  const StatusGlance off{}, waiting{true, false, false}, connecting{true, true, false}, online{true, true, true};
  // An adopted client whose switch was turned off by the player (the tunnel may still answer).
  const StatusGlance adopted_off{false, false, true};
  std::set<std::string> lines;
  for (const StatusGlance& s : {off, waiting, connecting, online, adopted_off}) {
    platform::TrayLook look = tray_look(s);
    EXPECT_EQ(look.tooltip, "quillmarsh MC：" + state_line(s));
    EXPECT_EQ(look.toggle_label, tray_look(s.enabled ? online : off).toggle_label) << "it follows the switch alone";
    EXPECT_EQ(look.open_label, tray_look(off).open_label);
    EXPECT_EQ(look.quit_label, tray_look(off).quit_label);
    EXPECT_LE(look.tooltip.size(), 127u) << "Windows shows at most 127 UTF-16 units";
    lines.insert(state_line(s));
  }
  EXPECT_EQ(lines.size(), 4u) << "off, waiting, connecting and online each read differently";
  EXPECT_EQ(state_line(adopted_off), state_line(online)) << "an answering tunnel is online whatever the switch";
  EXPECT_NE(tray_look(off).toggle_label, tray_look(online).toggle_label);
  std::set<std::string> entries = {tray_look(off).open_label, tray_look(off).toggle_label,
                                   tray_look(online).toggle_label, tray_look(off).quit_label};
  EXPECT_EQ(entries.size(), 4u) << "no two entries read alike";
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
