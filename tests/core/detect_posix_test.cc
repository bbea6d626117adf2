// Discovery where only POSIX has the place to look: the home folder of the official launcher.
#include <gtest/gtest.h>

#include "mc-core/detect.h"
#include "tests/support/test_support.h"

namespace qm {
namespace {

TEST(LauncherLogsAtHome, WithoutAppdataTheHomeFolderHoldsMinecraft) {
  test::TempDir dir;
  test::ScopedEnv no_appdata("APPDATA", std::nullopt);
  test::ScopedEnv home("HOME", dir.path().string());
  EXPECT_EQ(scan_launcher_logs(), std::nullopt);
  test::write_text(dir / ".minecraft" / "logs" / "latest.log",
                   "[12:00:00] [Render thread/INFO]: [System] [CHAT] Local game hosted on port 41000\n");
  EXPECT_EQ(scan_launcher_logs(), 41000) << "without APPDATA the home folder holds .minecraft";
}

}  // namespace
}  // namespace qm
