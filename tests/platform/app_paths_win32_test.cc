// Programs registered under App Paths, read from the prefix's registry as installers write it.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "mc-core/platform/app_paths.h"
#include "mc-core/platform/text-win32.h"
#include "tests/support/support.h"

namespace qm::platform {
namespace {

// The player's own entry for a file name no real program uses, removed afterwards.
class Registration {
 public:
  explicit Registration(std::string name) : name_(std::move(name)) {}
  // Deletes the key with everything beneath it. The test creates one entry per pass of its loop,
  // so this runs before the next case and also when a failed ASSERT leaves the test early.
  ~Registration() { ::RegDeleteTreeW(HKEY_CURRENT_USER, key().c_str()); }
  std::wstring key() const { return L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + to_utf16(name_); }
  // Writes the key's default value, which a null value name selects, and creates the key if it is
  // missing. The size is in bytes and counts the terminating null, so an empty string is stored as
  // 2 bytes. A failed ASSERT here returns from set only, not from the calling test.
  void set(DWORD type, const std::wstring& value) {
    ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, key().c_str(), nullptr, type, value.c_str(),
                                static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

TEST(RegisteredProgram, IsTheRegistrationsExistingFile) {
  wchar_t own[MAX_PATH];
  ASSERT_GT(::GetModuleFileNameW(nullptr, own, MAX_PATH), 0u);
  // The running test program serves as a file that surely exists and whose full path is known.
  const std::wstring self = own;
  wchar_t windows[MAX_PATH];
  ASSERT_GT(::GetWindowsDirectoryW(windows, MAX_PATH), 0u);
  const std::filesystem::path notepad = std::filesystem::path(windows) / "notepad.exe";
  ASSERT_TRUE(std::filesystem::exists(notepad)) << notepad;
  struct Case {
    const char* what;
    DWORD type;
    std::wstring value;
    std::optional<std::filesystem::path> found;
  };
  const std::vector<Case> cases = {
      {"a bare path", REG_SZ, self, self},
      {"a quoted path", REG_SZ, L"\"" + self + L"\"", self},
      {"a path to expand", REG_EXPAND_SZ, L"%SystemRoot%\\notepad.exe", notepad},
      {"a file that is not there", REG_SZ, self + L".gone.exe", std::nullopt},
      {"a relative path", REG_SZ, L"notepad.exe", std::nullopt},
      {"an empty value", REG_SZ, L"", std::nullopt},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // The process id keeps test runs going on at the same time apart, and the index gives each
    // case a key of its own.
    Registration entry("quillmarsh-test-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(i) + ".exe");
    EXPECT_EQ(registered_program(entry.name()), std::nullopt) << c.what << ": nothing before it is registered";
    entry.set(c.type, c.value);
    std::optional<std::filesystem::path> found = registered_program(entry.name());
    if (c.found) {
      ASSERT_TRUE(found) << c.what;
      // Compares which file the paths lead to, not their spelling, so a difference in letter case
      // does not fail the test.
      EXPECT_TRUE(std::filesystem::equivalent(*found, *c.found)) << c.what << ": " << found->string();
    } else {
      EXPECT_EQ(found, std::nullopt) << c.what;
    }
  }
}

}  // namespace
}  // namespace qm::platform
