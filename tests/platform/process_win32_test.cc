// The real frpc.exe (built by scripts/setup-windows.sh) started the way the program starts it.
#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/process.h"

namespace qm {
namespace {

TEST(WindowsClient, FrpcExeRunsAsAWindowlessChild) {
  // Under wine the host's folders are drive Z:.
  std::string frpc = "Z:" + std::string(QM_TEST_WINDOWS_FRPC);
  auto version = platform::run_and_capture(frpc, {"--version"});
  ASSERT_TRUE(version) << "cannot start " << frpc;
  EXPECT_EQ(*version, "0.71.0\n") << "Go's runtime needs ProcessPrng: is bcryptprimitives.dll in the prefix?";
  auto started = platform::start_process({platform::path_from_utf8(frpc), {"verify", "-c", "Z:/nonexistent/frpc.toml"}});
  ASSERT_TRUE(started.ok()) << started.error().message;
  EXPECT_NE(started->wait().value(), 0) << "a missing configuration fails";
}

}  // namespace
}  // namespace qm
