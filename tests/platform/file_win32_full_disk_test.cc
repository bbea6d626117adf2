// The settings' last-resort save on Windows when the disk is full: a tmpfs of 64 KiB mounted on
// the host (wine's drive Z: is the host's root, and the host's helpers run as its root).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/platform/helpers.h"
#include "mc-core/platform/file.h"
#include "tests/support/process_support.h"
#include "tests/support/support.h"
#include "tests/support/test_support.h"

namespace qm {
namespace {

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(disk_);
    test::Helper mount({"mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", test::host_path(disk_)});
    if (mount.wait_exit(15000) != 0) GTEST_SKIP() << "the host cannot mount a tmpfs here (it needs root)";
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) test::Helper({"umount", "-l", test::host_path(disk_)}).wait_exit(15000);
  }

  // Fills the disk with one file, then frees `pages` pages of it again.
  void fill_leaving(int pages) {
    std::ofstream filler(disk_ / "filler", std::ios::binary);
    std::string page(4096, 'f');
    uint64_t size = 0;
    while (filler.write(page.data(), page.size()) && filler.flush()) size += page.size();
    filler.close();
    std::filesystem::resize_file(disk_ / "filler", size - std::min<uint64_t>(size, pages * 4096));
  }

  test::TempDir dir_;
  std::filesystem::path disk_ = dir_ / "disk";
  bool mounted_ = false;
};

TEST_F(FullDisk, TheInPlaceSaveKeepsTheOldContentsWholeWhenTheNewOnesDoNotFit) {
  // No temporary name fits beside this one, so the save goes in place.
  auto target = disk_ / (std::string(245, 'c') + ".json");
  std::string old_text(8000, 'o'), new_text(24000, 'n');
  auto save = [&](const std::string& text) {
    return platform::write_file_replacing(target, text, platform::FileKind::private_data,
                                          platform::WhenNoTempFile::overwrite_in_place);
  };
  ASSERT_TRUE(save(old_text).ok());
  ASSERT_FALSE(platform::ReplacingFile::create(target, platform::FileKind::private_data).ok())
      << "a temporary name fits: this test cannot reach the in-place save";
  fill_leaving(2);

  Status full = save(new_text);
  EXPECT_FALSE(full.ok()) << "six pages were written into two";
  EXPECT_EQ(test::read_text(target), old_text) << "the old contents were cut or written over";
  EXPECT_EQ(std::filesystem::file_size(target), old_text.size());

  std::filesystem::remove(disk_ / "filler");
  ASSERT_TRUE(save(new_text).ok());
  EXPECT_EQ(test::read_text(target), new_text);
}

}  // namespace
}  // namespace qm
