// The lock of the running copy on Windows: held once, read by whoever finds it taken, and
// owner-only as it holds the secret (the program's processes under wine: tests/windows/wine_browser_test.cc).
#include "shells/shared/single_instance.h"
#include "mc-core/platform/proctable.h"

#include <gtest/gtest.h>

#include "tests/support/acl_support-win32.h"
#include "tests/support/support.h"
#include "tests/support/test_support.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// The accounts an owner-only file lets in as this system reads them back: wine 8.0 describes
// a file from its mode bits, which always lets SYSTEM in besides the owner (and Everyone once
// others may read).
std::vector<std::string> owner_only_accounts() {
  std::vector<unsigned char> user = test::current_user_sid();
  std::string owner = test::sid_text(user.data());
  if (test::under_wine()) return {test::kSystemAccount, owner};
  return {owner};
}

class WindowsLock : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return dir_ / "quillmarsh-mc" / "instance.lock"; }
  test::TempDir dir_;
  const RunningCopy copy_{"browser", 40123, std::string(64, 'e'), "http://127.0.0.1:40123/#" + std::string(64, 'e')};
};

TEST_F(WindowsLock, HeldOnceReadWhileHeldAndOwnerOnly) {
  Claim first = claim_instance(path(), 1s);
  ASSERT_TRUE(first.lock) << first.trouble;
  ASSERT_TRUE(first.lock->publish(copy_).ok());
  bool protected_dacl = false;
  EXPECT_EQ(test::allowed_accounts(path(), &protected_dacl), owner_only_accounts());
  if (!test::under_wine()) {
    EXPECT_TRUE(protected_dacl) << "the folder's entries are not inherited";
  }

  // A second claim (its own handle, as a second process has) finds the first and reads it; no
  // server runs here to prove itself, so none is asked.
  Claim second = claim_instance(path(), 1s, [](const RunningCopy&) { return true; });
  EXPECT_FALSE(second.lock);
  EXPECT_TRUE(second.held_elsewhere);
  ASSERT_TRUE(second.running) << second.trouble;
  RunningCopy published = copy_;
  published.holder_id = platform::own_process_id();
  published.holder_started = platform::process_start_time(published.holder_id).value_or(0);
  EXPECT_NE(published.holder_started, 0u);
  EXPECT_EQ(*second.running, published);

  first.lock.reset();
  Claim third = claim_instance(path(), 1s);
  EXPECT_TRUE(third.lock) << "let go with its handle: " << third.trouble;
}

}  // namespace
}  // namespace qm
