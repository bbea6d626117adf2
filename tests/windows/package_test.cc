// The Windows packages as a player gets them: the installer run silently, what it leaves on the
// system, the installed program's resources, the uninstaller, and the portable ZIP.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/windows/system_readers.h"
#include "mc-core/platform/archive.h"
#include "mc-core/platform/http.h"
#include "mc-core/platform/process.h"
#include "tests/support/test_support.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::win::Folder;
using test::win::Hive;

constexpr const char* kUninstallKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\quillmarsh-mc";
constexpr const char* kProduct = "quillmarsh MC";

fs::path install_dir() { return test::win::known_folder(Folder::user_programs) / kProduct; }
fs::path installed_program() { return install_dir() / "quillmarsh-mc.exe"; }
fs::path start_menu_entry() { return test::win::known_folder(Folder::start_menu) / "quillmarsh MC.lnk"; }
fs::path settings_file() { return test::win::known_folder(Folder::roaming_data) / "quillmarsh-mc" / "config.json"; }

// The version as the resources hold it: major, minor, patch and 0.
std::array<uint16_t, 4> version_quad() {
  std::array<uint16_t, 4> quad{};
  std::string text = QM_TEST_VERSION;
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    size_t dot = text.find('.', at);
    quad[i] = static_cast<uint16_t>(std::stoi(text.substr(at, dot - at)));
    at = dot + 1;
  }
  return quad;
}

// Polls the condition until it holds or the time is up.
bool wait_until(const std::function<bool()>& holds, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + test::scaled(limit);
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Runs a program to its end through the platform layer; its exit code, or -1 when it had to be
// ended after the limit.
int run_to_end(const fs::path& program, const std::vector<std::string>& args, std::chrono::milliseconds limit = 60s) {
  Result<platform::ChildProcess> child = platform::start_process({program, args});
  if (!child) {
    ADD_FAILURE() << "cannot start " << program << ": " << child.error().message;
    return -1;
  }
  std::optional<int> code;
  bool ended = wait_until(
      [&] {
        Result<std::optional<int>> state = child->try_wait();
        if (state && *state) code = **state;
        return !state || code.has_value();
      },
      limit);
  if (!ended) {
    (void)child->terminate();
    ADD_FAILURE() << program << " did not end within " << limit.count() << " ms";
    return -1;
  }
  return code.value_or(-1);
}

// The uninstall entry's QuietUninstallString, `"PROGRAM" /S`, split into program and arguments.
std::pair<fs::path, std::vector<std::string>> quiet_uninstall_command() {
  std::string command = test::win::registry_string(Hive::user, kUninstallKey, "QuietUninstallString").value_or("");
  if (command.size() < 2 || command[0] != '"') return {};
  size_t close = command.find('"', 1);
  if (close == std::string::npos) return {};
  std::vector<std::string> args;
  std::string rest = command.substr(close + 1);
  for (size_t at = rest.find_first_not_of(' '); at != std::string::npos; at = rest.find_first_not_of(' ', at)) {
    size_t end = rest.find(' ', at);
    args.push_back(rest.substr(at, end - at));
    at = end;
  }
  return {fs::path(command.substr(1, close - 1)), args};
}

bool uninstalled() {
  return !test::win::registry_key_exists(Hive::user, kUninstallKey) && !fs::exists(installed_program()) &&
         !fs::exists(start_menu_entry());
}

// Uninstalls through the entry, as the system's list of programs does. NSIS's uninstaller
// starts a copy of itself outside the program's folder and ends at once: the work is done when
// the entry, the program and the shortcut are gone.
void uninstall() {
  auto [program, args] = quiet_uninstall_command();
  ASSERT_FALSE(program.empty()) << "no QuietUninstallString under HKCU\\" << kUninstallKey;
  EXPECT_EQ(args, std::vector<std::string>{"/S"});
  EXPECT_EQ(run_to_end(program, args), 0);
  ASSERT_TRUE(wait_until(uninstalled, 60s)) << "the uninstaller left the program, its entry or its shortcut";
}

void install() {
  ASSERT_EQ(run_to_end(fs::path(QM_TEST_INSTALLER), {"/S"}), 0) << "the silent installer failed";
  ASSERT_TRUE(fs::exists(installed_program())) << "not installed under the user's programs: " << install_dir();
}

class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(install_dir().is_absolute()) << "the user's programs folder is unknown";
    // What a run that died halfway left behind.
    if (test::win::registry_key_exists(Hive::user, kUninstallKey)) uninstall();
    std::error_code ec;
    fs::remove_all(install_dir(), ec);
    // The player's own settings, which nothing here may touch, kept and put back.
    if (fs::exists(settings_file())) saved_settings_ = test::read_text(settings_file());
  }
  void TearDown() override {
    if (test::win::registry_key_exists(Hive::user, kUninstallKey)) uninstall();
    std::error_code ec;
    fs::remove_all(install_dir(), ec);
    if (saved_settings_)
      test::write_text(settings_file(), *saved_settings_);
    else
      fs::remove(settings_file(), ec);
  }

 private:
  std::optional<std::string> saved_settings_;
};

TEST_F(Installer, InstallsForThePlayerAloneAndUninstallsKeepingTheSettings) {
  const std::string settings = "{\n  \"server\": \"kept.example.org\",\n  \"token\": \"kept\"\n}";
  test::write_text(settings_file(), settings);

  ASSERT_NO_FATAL_FAILURE(install());
  EXPECT_EQ(test::read_text(installed_program()), test::read_text(QM_TEST_SHIPPED_PROGRAM));
  EXPECT_TRUE(fs::exists(install_dir() / "uninstall.exe"));
  // Nothing for all users: no machine-wide entry, nothing under Program Files.
  EXPECT_FALSE(test::win::registry_key_exists(Hive::machine, kUninstallKey));
  EXPECT_FALSE(fs::exists(test::win::known_folder(Folder::machine_programs) / kProduct));

  // The Start menu's entry starts the installed program.
  ASSERT_TRUE(fs::exists(start_menu_entry())) << start_menu_entry();
  std::optional<fs::path> target = test::win::shortcut_target(start_menu_entry());
  ASSERT_TRUE(target) << "the shortcut cannot be read";
  EXPECT_TRUE(fs::equivalent(*target, installed_program())) << *target;

  // The entry in the installed programs.
  auto value = [](const char* name) { return test::win::registry_string(Hive::user, kUninstallKey, name); };
  EXPECT_EQ(value("DisplayName"), kProduct);
  EXPECT_EQ(value("DisplayVersion"), QM_TEST_VERSION);
  EXPECT_EQ(value("Publisher"), "quillmarsh");
  std::string icon = value("DisplayIcon").value_or("");
  ASSERT_GT(icon.size(), 2u);
  EXPECT_EQ(icon.substr(icon.size() - 2), ",0");
  EXPECT_TRUE(fs::equivalent(icon.substr(0, icon.size() - 2), installed_program())) << icon;
  EXPECT_TRUE(fs::equivalent(value("InstallLocation").value_or(""), install_dir()));
  std::string uninstall_string = value("UninstallString").value_or("");
  ASSERT_GT(uninstall_string.size(), 2u);
  EXPECT_TRUE(fs::equivalent(uninstall_string.substr(1, uninstall_string.size() - 2), install_dir() / "uninstall.exe"))
      << uninstall_string;

  // The installed program tells its version.
  std::optional<test::win::VersionInfo> version = test::win::version_info(installed_program());
  ASSERT_TRUE(version) << "no version resource";
  EXPECT_EQ(version->file_version, version_quad());
  EXPECT_EQ(version->product_version, version_quad());
  EXPECT_EQ(version->strings["ProductName"], kProduct);
  EXPECT_EQ(version->strings["ProductVersion"], QM_TEST_VERSION);
  EXPECT_EQ(version->strings["FileVersion"], QM_TEST_VERSION);
  EXPECT_EQ(version->strings["CompanyName"], "quillmarsh");
  EXPECT_EQ(version->strings["OriginalFilename"], "quillmarsh-mc.exe");
  EXPECT_EQ(version->strings["Comments"], "quillmarsh 我的世界一键开服");
  // And carries the manifest that gives the UTF-8 code page (WindowsProgram.* shows its effect).
  EXPECT_EQ(test::win::embedded_manifest(installed_program()), test::read_text(QM_TEST_MANIFEST));

  ASSERT_NO_FATAL_FAILURE(uninstall());
  EXPECT_FALSE(fs::exists(install_dir())) << "the program's folder stayed behind";
  EXPECT_FALSE(fs::exists(install_dir() / "uninstall.exe"));
  EXPECT_EQ(test::read_text(settings_file()), settings) << "the uninstaller touched the settings";
}

TEST_F(Installer, UninstallingKeepsSettingsBesideTheProgram) {
  // A config.json beside the program wins over the data folder's: it is the player's settings.
  ASSERT_NO_FATAL_FAILURE(install());
  const fs::path beside = install_dir() / "config.json";
  test::write_text(beside, "{\"token\": \"beside\"}");
  ASSERT_NO_FATAL_FAILURE(uninstall());
  EXPECT_FALSE(fs::exists(installed_program()));
  EXPECT_EQ(test::read_text(beside), "{\"token\": \"beside\"}");
}

TEST(InstallerProgram, AsksForNoAdministratorRights) {
  std::optional<std::string> manifest = test::win::embedded_manifest(QM_TEST_INSTALLER);
  ASSERT_TRUE(manifest) << "the installer has no manifest";
  EXPECT_NE(manifest->find("level=\"asInvoker\""), std::string::npos) << *manifest;
  EXPECT_EQ(manifest->find("requireAdministrator"), std::string::npos);
  EXPECT_EQ(manifest->find("highestAvailable"), std::string::npos);
  std::optional<test::win::VersionInfo> version = test::win::version_info(QM_TEST_INSTALLER);
  ASSERT_TRUE(version);
  EXPECT_EQ(version->strings["ProductName"], kProduct);
  EXPECT_EQ(version->strings["ProductVersion"], QM_TEST_VERSION);
}

TEST(WindowsProgram, ItsManifestGivesTheUtf8CodePage) {
  const std::string manifest = test::read_text(QM_TEST_MANIFEST);
  EXPECT_NE(manifest.find(">UTF-8</activeCodePage>"), std::string::npos);
  EXPECT_EQ(test::win::embedded_manifest(QM_TEST_PROGRAM), manifest);
  // This test program carries the same manifest, so the system treats it as it treats the
  // program.
  EXPECT_EQ(test::win::embedded_manifest(QM_TEST_SELF), manifest);
  EXPECT_EQ(test::win::active_code_page(), 65001u);
}

TEST(WindowsProgram, CarriesItsIconAtTheUsualSizes) {
  EXPECT_EQ(test::win::icon_sizes(QM_TEST_PROGRAM), (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));
}

// A player's Windows has the system's libraries and nothing else: the shipped program brings no
// DLL beside it, so it may import none but those. (Wine has builtin copies of libraries such as
// zlib1.dll that Windows lacks: a program that needs one starts there and nowhere else.)
TEST(WindowsProgram, ImportsTheSystemsLibrariesAlone) {
  const std::set<std::string> system = {"advapi32.dll", "bcrypt.dll",  "iphlpapi.dll", "kernel32.dll", "msvcrt.dll",
                                        "ole32.dll",    "shell32.dll", "user32.dll",   "winhttp.dll",  "ws2_32.dll"};
  std::optional<std::vector<std::string>> imported = test::win::imported_libraries(QM_TEST_SHIPPED_PROGRAM);
  ASSERT_TRUE(imported) << "the import table of " << QM_TEST_SHIPPED_PROGRAM << " could not be read";
  EXPECT_FALSE(imported->empty());
  for (std::string name : *imported) {
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_TRUE(system.count(name)) << name << " is no library of the system: the program would not start on Windows";
  }
}

TEST(WindowsProgram, IsADesktopProgramWhoseErrorsStillReachItsStandardError) {
  EXPECT_EQ(test::win::subsystem(QM_TEST_PROGRAM), 2) << "not a program of the desktop (2): a console would open";
  // Started with a standard error (a terminal, a file), the program writes its errors there.
  test::TempDir dir;
  test::ScopedEnv shell("QUILLMARSH_SHELL", "bogus");
  EXPECT_EQ(test::win::run_with_error_to(QM_TEST_PROGRAM, dir / "err.txt", 30s), 2);
  EXPECT_NE(test::read_text(dir / "err.txt").find("quillmarsh-mc: 无法选择界面"), std::string::npos)
      << test::read_text(dir / "err.txt");
}

// The ZIP's entries written under the folder: their names, in order.
std::vector<std::string> unpack(const std::string& zip, const fs::path& into) {
  std::vector<std::string> names;
  Result<platform::ArchiveReader> reader = platform::ArchiveReader::open(zip);
  if (!reader) {
    ADD_FAILURE() << reader.error().message;
    return names;
  }
  for (;;) {
    Result<std::optional<platform::ArchiveEntry>> entry = reader->next();
    if (!entry) ADD_FAILURE() << entry.error().message;
    if (!entry || !*entry) return names;
    names.push_back((*entry)->name);
    if (!(*entry)->regular_file) continue;
    std::string data;
    Result<uint64_t> read = reader->read_data([&](const platform::ArchiveBlock& block) {
      data.resize(block.offset);
      data.append(block.data);
      return ok_status();
    });
    if (!read) ADD_FAILURE() << read.error().message;
    test::write_text(into / fs::u8path((*entry)->name), data);
  }
}

TEST(PortableZip, UnpacksToAProgramThatStarts) {
  test::TempDir dir;
  const std::string folder = QM_TEST_PORTABLE_NAME;
  EXPECT_EQ(unpack(test::read_text(QM_TEST_PORTABLE_ZIP), dir.path()),
            (std::vector<std::string>{folder + "/", folder + "/quillmarsh-mc.exe"}));
  const fs::path program = dir / folder / "quillmarsh-mc.exe";
  EXPECT_EQ(test::read_text(program), test::read_text(QM_TEST_SHIPPED_PROGRAM));

  // Its data folder a fresh one; the page opened by the host's harmless stand-in for a browser
  // (wine hands the address to xdg-open, which runs $BROWSER).
  test::ScopedEnv appdata("APPDATA", (dir / "appdata").string());
  test::ScopedEnv browser("BROWSER", "/bin/true");
  Result<platform::ChildProcess> child = platform::start_process({program, {}});
  ASSERT_TRUE(child) << child.error().message;
  // A copy that runs says in its lock how to reach its page.
  const fs::path lock = dir / "appdata" / "quillmarsh-mc" / "instance.lock";
  nlohmann::json running;
  bool published = wait_until(
      [&] {
        running = nlohmann::json::parse(test::read_text(lock), nullptr, false);
        return running.is_object() && running.contains("port");
      },
      30s);
  Result<std::optional<int>> state = child->try_wait();
  std::optional<int> ended_early = state ? *state : std::nullopt;
  if (!published) (void)child->terminate();
  ASSERT_TRUE(published) << "the unpacked program did not start serving its page"
                         << (ended_early ? " (it ended with " + std::to_string(*ended_early) + ")" : "");
  platform::HttpGetResult page =
      platform::http_get("http://127.0.0.1:" + std::to_string(running["port"].get<int>()) + "/", "test", 10s, 1 << 20);
  (void)child->terminate();
  (void)child->wait();
  ASSERT_TRUE(page.ok) << page.failure.description;
  EXPECT_NE(page.body.find("<title>quillmarsh 我的世界 · 一键开服</title>"), std::string::npos);
}

}  // namespace
}  // namespace qm
