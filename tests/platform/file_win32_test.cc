// Owner-only access for files that hold the token, as Windows stores and enforces it.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/acl_support-win32.h"
#include "tests/platform/helpers.h"
#include "mc-core/platform/file.h"
#include "tests/support/support.h"
#include "tests/support/test_support.h"

namespace qm {
namespace {

// A name that leaves no room for the temporary file's longer name beside it reaches the in-place
// fallback without taking rights away (wine enforces none). POSIX names its temporary file only
// at the commit, so there the fallback is met on a full disk instead (TinyDisk).
TEST(InPlaceFallback, AFileWithNoRoomForATemporaryNameIsWrittenOverWhole) {
  test::TempDir dir;
  auto target = dir / (std::string(245, 'c') + ".json");
  ASSERT_FALSE(platform::ReplacingFile::create(target, platform::FileKind::private_data).ok())
      << "the temporary name fits: this test cannot reach the fallback";
  struct Case {
    std::string old_text, new_text;
  } cases[] = {
      {std::string(5000, 'o'), "shorter"},
      {"short", std::string(5000, 'n') + "longer"},
      {"same length!", "SAME LENGTH!"},
      {"something", ""},
  };
  for (const Case& c : cases) {
    std::ofstream(target, std::ios::binary | std::ios::trunc) << c.old_text;
    ASSERT_TRUE(platform::write_file_replacing(target, c.new_text, platform::FileKind::private_data,
                                               platform::WhenNoTempFile::overwrite_in_place)
                    .ok());
    EXPECT_EQ(test::read_text(target), c.new_text) << "over " << c.old_text.size() << " bytes";
  }
  EXPECT_FALSE(
      platform::write_file_replacing(target, "{}", platform::FileKind::private_data, platform::WhenNoTempFile::fail)
          .ok());
  EXPECT_EQ(test::read_text(target), "") << "no fallback asked for: the file stays as it was";
}

TEST(OwnerOnlyFiles, PrivateDataLetsInItsOwnerAlone) {
  test::TempDir dir;
  auto path = dir / "config.json";
  ASSERT_TRUE(platform::write_file_replacing(path, "{\"token\":\"secret\"}", platform::FileKind::private_data,
                                             platform::WhenNoTempFile::fail)
                  .ok());
  std::vector<unsigned char> user = test::current_user_sid();
  std::string owner = test::sid_text(user.data());
  bool protected_dacl = false;
  std::vector<std::string> accounts = test::allowed_accounts(path, &protected_dacl);
  if (test::under_wine()) {
    // wine 8.0 keeps no DACL of its own here: it reads one back made from the Unix mode bits,
    // which always lets in SYSTEM besides the owner, and Everyone when others may read.
    EXPECT_EQ(accounts, (std::vector<std::string>{"S-1-5-18", owner}));
    return;
  }
  EXPECT_EQ(accounts, std::vector<std::string>{owner});
  EXPECT_TRUE(protected_dacl) << "the folder's entries are not inherited";
}

// The data folder: owner-only as its files are, and what another program writes there (frpc's
// log) inherits that.
TEST(OwnerOnlyFiles, AFolderMadeLetsInItsOwnerAlone) {
  test::TempDir dir;
  auto folder = dir / "quillmarsh-mc" / "checkup";
  ASSERT_TRUE(platform::create_directories(folder).ok());
  std::ofstream(folder / "frpc.log") << "written by another program";
  std::string owner = test::sid_text(test::current_user_sid().data());
  for (const std::filesystem::path& path : {dir / "quillmarsh-mc", folder, folder / "frpc.log"}) {
    bool protected_dacl = false;
    std::vector<std::string> accounts = test::allowed_accounts(path, &protected_dacl);
    if (test::under_wine()) {
      // As for files: SYSTEM and the owner, from the folder's mode bits. Wine inherits no entry:
      // a file made without a descriptor of its own gets the umask's bits.
      if (path.filename() != "frpc.log") {
        EXPECT_EQ(accounts, (std::vector<std::string>{"S-1-5-18", owner})) << path;
      }
      continue;
    }
    EXPECT_EQ(accounts, std::vector<std::string>{owner}) << path;
  }
}

TEST(OwnerOnlyFiles, AnotherAccountCannotOpenPrivateData) {
  if (test::under_wine()) GTEST_SKIP() << "wine 8.0 keeps no DACL of its own for a file and enforces none";
  test::TempDir dir;
  auto path = dir / "frpc.toml";
  ASSERT_TRUE(platform::write_file_replacing(path, "auth.token = \"secret\"", platform::FileKind::private_data,
                                             platform::WhenNoTempFile::fail)
                  .ok());
  ASSERT_TRUE(ImpersonateAnonymousToken(GetCurrentThread()));
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  DWORD error = GetLastError();
  RevertToSelf();
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

}  // namespace
}  // namespace qm
