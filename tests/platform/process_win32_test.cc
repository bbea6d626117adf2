// The real frpc.exe (built by scripts/setup-windows.sh) started the way the program starts it.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "tests/platform/helpers.h"
#include "mc-core/platform/end_request.h"
#include "mc-core/platform/env.h"
#include "mc-core/platform/process.h"
#include "tests/support/support.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// The session-end window of one process, once it has one.
HWND session_window_of(DWORD process_id) {
  struct Search {
    DWORD id;
    HWND found = nullptr;
  } search{process_id};
  EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto* s = reinterpret_cast<Search*>(data);
        DWORD owner = 0;
        wchar_t type[64] = {};
        GetWindowThreadProcessId(window, &owner);
        GetClassNameW(window, type, 64);
        if (owner != s->id || std::wstring(type) != platform::kEndRequestWindowClass) return TRUE;
        s->found = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// Log-off, shutdown or restart: the system asks every top-level window whether the session may
// end, then tells it that it ends. The program lets it end, and ends cleanly before it returns.
TEST(SessionEnd, TheSessionsEndEndsTheProgramCleanly) {
  test::TempDir dir;
  const std::filesystem::path told = dir / "told";
  auto program =
      platform::start_process({test::self(), test::helper_args({"end-request", platform::path_to_utf8(told)})});
  ASSERT_TRUE(program.ok()) << program.error().message;
  HWND window = nullptr;
  ASSERT_TRUE(test::wait_until(
      [&] { return (window = session_window_of(static_cast<DWORD>(program->id()))) != nullptr; }, 10000ms, 10ms))
      << "no top-level window hears of the session's end";
  DWORD_PTR answer = 0;
  ASSERT_TRUE(SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_BLOCK, 10000, &answer));
  EXPECT_EQ(answer, TRUE) << "the session may end";
  EXPECT_FALSE(std::filesystem::exists(told)) << "asking is not ending";
  SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_BLOCK, 10000, &answer);
  EXPECT_TRUE(test::wait_until([&] { return program->try_wait().value().has_value(); }, 10000ms, 10ms));
  EXPECT_EQ(program->wait().value(), 7) << "the program's own end ran";
  EXPECT_EQ(test::read_text(told), "asked to end\n");
}

TEST(WindowsClient, FrpcExeRunsAsAWindowlessChild) {
  // Under wine the host's folders are drive Z:.
  std::string frpc = "Z:" + std::string(QM_TEST_WINDOWS_FRPC);
  auto version = platform::run_and_capture(frpc, {"--version"});
  ASSERT_TRUE(version) << "cannot start " << frpc;
  EXPECT_EQ(*version, "0.71.0\n") << "Go's runtime needs ProcessPrng: is bcryptprimitives.dll in the prefix?";
  auto started =
      platform::start_process({platform::path_from_utf8(frpc), {"verify", "-c", "Z:/nonexistent/frpc.toml"}});
  ASSERT_TRUE(started.ok()) << started.error().message;
  EXPECT_NE(started->wait().value(), 0) << "a missing configuration fails";
}

// Windows gives a process a current folder of at most MAX_PATH (260 UTF-16 units with the final
// backslash and the terminating NUL); under wine a longer one crashed the caller of
// CreateProcessW. Such a folder is refused before the start, and the program goes on.
TEST(WindowsClient, AWorkingFolderLongerThanWindowsAllowsIsRefusedBeforeTheStart) {
  const std::wstring root = L"C:\\";
  auto folder = [&](size_t units, wchar_t fill) {
    return std::filesystem::path(root + std::wstring(units - root.size(), fill));
  };
  struct Case {
    std::filesystem::path folder;
    bool fits;
  };
  const std::vector<Case> cases = {
      {folder(258, L'a'), true},
      {folder(259, L'a'), false},
      {std::filesystem::path(folder(258, L'a').native() + L"\\"), true},  // its final backslash is counted once
      {folder(258, L'\u6587'), true},                                     // UTF-16 units, not bytes
      {folder(259, L'\u6587'), false},
      {folder(400, L'a'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder.native().size());
    EXPECT_EQ(platform::working_folder_fits(c.folder), c.fits);
  }
  std::string frpc = "Z:" + std::string(QM_TEST_WINDOWS_FRPC);
  auto started = platform::start_process({platform::path_from_utf8(frpc), {"--version"}, folder(300, L'b')});
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().code, std::make_error_code(std::errc::filename_too_long)) << started.error().message;
}

// A program run inside a job that ends its processes when it closes (some launchers and
// terminals run programs so) still leaves the tunnel client running when it ends, as long as
// the job lets children leave; a job that does not still lets the client start.
TEST(WindowsClient, OutlivesAJobThatEndsItsProcesses) {
  for (bool may_leave : {true, false}) {
    SCOPED_TRACE(may_leave ? "children may leave the job" : "children may not leave the job");
    test::TempDir dir;
    const std::filesystem::path told = dir / "child.id";
    auto parent = platform::start_process(
        {test::self(),
         test::helper_args({"start-in-job", may_leave ? "may-leave" : "must-stay", platform::path_to_utf8(told)})});
    ASSERT_TRUE(parent.ok()) << parent.error().message;
    ASSERT_EQ(parent->wait().value(), 0) << "the program in the job could not start its child";
    int id = 0;
    std::ifstream(told) >> id;
    ASSERT_GT(id, 0);
    if (may_leave) {
      EXPECT_TRUE(test::process_alive(id)) << "the job's end took the child with it";
      test::kill_process(id);
    } else {
      // The job ends what is left in it once the program's handle to it is gone.
      auto deadline = std::chrono::steady_clock::now() + test::scaled(std::chrono::seconds(10));
      while (test::process_alive(id) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_FALSE(test::process_alive(id)) << "a job that keeps its children ends them: the test sees a job's end";
    }
  }
}

}  // namespace
}  // namespace qm
