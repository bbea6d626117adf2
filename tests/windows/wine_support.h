// The Windows build's program under wine, started from this Linux side for the tests that drive
// its page in Chromium here (wine_browser_test.cc). It runs in the tests' own wine prefix; the
// prefix user's data folder (APPDATA) and the browser that winebrowser runs for ShellExecuteW
// are the test's own, so that nothing of an earlier test is found and no real browser opens.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process_support.h"
#include "tests/support/proc_support.h"
#include "shells/shared/single_instance.h"
#include "tests/support/test_support.h"

namespace qm::test {

inline constexpr const char* kWine = "/usr/lib/wine/wine64";

// A Linux path as the programs under wine name it: the host's root is drive Z:.
inline std::string windows_path(const std::filesystem::path& path) {
  std::string out = "Z:" + path.string();
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

// How a Windows program is started here: the tests' prefix, none of wine's own messages, and no
// display unless `on_display` (the program's only window is its notification-area icon's, which
// needs wine's taskbar on a display), its standard output and error into `output`.
inline std::vector<std::string> wine_command(const std::vector<std::string>& args, const std::filesystem::path& output,
                                             bool on_display = false) {
  std::vector<std::string> argv = {"env"};
  if (!on_display) argv.insert(argv.end(), {"-u", "DISPLAY"});
  argv.insert(argv.end(),
              {"-u", "WAYLAND_DISPLAY", std::string("WINEPREFIX=") + QM_TEST_WINE_PREFIX, "WINEDEBUG=-all", "/bin/sh",
               "-c", "out=$1; shift; exec \"$@\" >\"$out\" 2>&1 </dev/null", "sh", output.string(), kWine});
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// A Windows program run to its end: its exit code (-1 after the time-out) and what it wrote.
struct WineRun {
  int code = -1;
  std::string output;
};
inline WineRun run_wine(const std::vector<std::string>& args, int timeout_ms = 30000, bool on_display = false) {
  TempDir dir;
  Helper program(wine_command(args, dir / "output", on_display));
  WineRun run;
  run.code = program.wait_exit(timeout_ms);
  run.output = read_text(dir / "output");
  return run;
}

// A value of the prefix's registry (a string) set for the life of the object, then put back.
class RegistryValue {
 public:
  RegistryValue(std::string key, std::string name, const std::string& value)
      : key_(std::move(key)), name_(std::move(name)), old_(read()) {
    set(value);
  }
  RegistryValue(const RegistryValue&) = delete;
  RegistryValue& operator=(const RegistryValue&) = delete;
  ~RegistryValue() {
    if (old_) {
      set(*old_);
    } else if (name_.empty()) {
      run_wine({"reg", "delete", key_, "/f"});
    } else {
      run_wine({"reg", "delete", key_, "/v", name_, "/f"});
    }
  }

  void set(const std::string& value) {
    std::vector<std::string> args = {"reg", "add", key_};
    append_name(args);
    args.insert(args.end(), {"/t", "REG_SZ", "/d", value, "/f"});
    run_wine(args);
  }

  // The value as the prefix holds it now; nothing when it is not there.
  std::optional<std::string> read() const {
    // "    NAME    REG_SZ    VALUE", one line of reg's answer.
    std::vector<std::string> args = {"reg", "query", key_};
    append_name(args);
    const std::string output = run_wine(args).output;
    const std::string mark = "    " + (name_.empty() ? std::string("(Default)") : name_) + "    REG_SZ    ";
    size_t at = output.find(mark);
    if (at == std::string::npos) return std::nullopt;
    size_t from = at + mark.size(), end = output.find_first_of("\r\n", from);
    return output.substr(from, end == std::string::npos ? std::string::npos : end - from);
  }

 private:
  // An empty name is the key's default value.
  void append_name(std::vector<std::string>& args) const {
    if (name_.empty()) {
      args.push_back("/ve");
    } else {
      args.insert(args.end(), {"/v", name_});
    }
  }

  std::string key_, name_;
  std::optional<std::string> old_;
};

// The program the tests run, as a Linux path: the one the installer put under the prefix
// user's programs (%LOCALAPPDATA%\Programs\quillmarsh MC), as a player's is. The fixture
// "wine_installed" ran the installer silently (/S) before the tests.
inline std::filesystem::path windows_program() {
  static const std::filesystem::path program = [] {
    auto first_line = [](std::string text) {
      text = text.substr(0, text.find_first_of("\r\n"));
      return text;
    };
    const std::string local = first_line(run_wine({"cmd", "/c", "echo %LOCALAPPDATA%"}).output);
    return std::filesystem::path(
        first_line(run_wine({"winepath", "-u", local + "\\Programs\\quillmarsh MC\\quillmarsh-mc.exe"}).output));
  }();
  return program;
}

// The prefix's user as one test sees it: the data folder (APPDATA) is the test's, and
// winebrowser, which ShellExecuteW runs for a web page (an address, or a .html file: wine's
// prefix names no program for .html, so it is given winebrowser's class "htmlfile", as a
// Windows browser takes .html when it becomes the default), starts `browser` and nothing else
// (by default it would try xdg-open and the browsers it knows).
class WineUser {
 public:
  WineUser(const std::filesystem::path& appdata, const std::string& browser)
      : appdata_("HKCU\\Volatile Environment", "APPDATA", windows_path(appdata)),
        html_("HKCR\\.html", "", "htmlfile"),
        browser_("HKCU\\Software\\Wine\\WineBrowser", "Browsers", browser) {}
  void set_browser(const std::string& browser) { browser_.set(browser); }
  std::optional<std::string> browser() const { return browser_.read(); }
  std::optional<std::string> appdata() const { return appdata_.read(); }

 private:
  RegistryValue appdata_, html_, browser_;
};

// The program under wine as the player starts it (no arguments), its standard output and error
// in a file of `folder`; `on_display`: with this side's display, for its notification-area icon.
class WindowsProgram {
 public:
  explicit WindowsProgram(const std::filesystem::path& folder, bool on_display = false)
      : output_(folder / ("program-" + std::to_string(++count()) + ".txt")),
        helper_(wine_command({windows_program().string()}, output_, on_display)) {}

  // The id of its process on this side (wine's process is the Windows program's own).
  int pid() const { return helper_.pid(); }
  // Its exit code once it has ended, -1 when it still runs after the time-out.
  int wait_exit(int timeout_ms) { return helper_.wait_exit(timeout_ms); }
  // Ended at once, as the system ends a program (the next start must not be blocked).
  void kill_hard() {
    if (pid() > 0) ::kill(pid(), SIGKILL);
  }
  std::string output() const { return read_text(output_); }

 private:
  static int& count() {
    static int n = 0;
    return n;
  }
  std::filesystem::path output_;
  Helper helper_;
};

// What the running copy wrote into its lock, once it has: the way a second start reaches it.
// `other_than` passes over the record of a copy that ended (its file stays behind).
inline std::optional<RunningCopy> wait_for_running_copy(const std::filesystem::path& lock, int timeout_ms = 30000,
                                                        const std::string& other_than = "") {
  auto deadline = std::chrono::steady_clock::now() + test::scaled(std::chrono::milliseconds(timeout_ms));
  for (;;) {
    if (std::optional<RunningCopy> copy = decode_running_copy(read_text(lock)); copy && copy->secret != other_than)
      return copy;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Host ids of the processes under wine whose command line names `program` (a Windows path, any
// case): wine's processes carry the Windows program's command line.
inline std::vector<int> wine_processes_of(const std::string& program) {
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  };
  const std::string wanted = lower(program);
  std::vector<int> found;
  for (auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string cmdline = read_proc_file("/proc/" + name + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    std::string stat = read_proc_file("/proc/" + name + "/stat");
    size_t state = stat.rfind(") ");
    if (state != std::string::npos && stat.size() > state + 2 && stat[state + 2] == 'Z') continue;  // a zombie
    if (lower(cmdline).find(wanted) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

// The most times any one thread of the process went to sleep and woke again over `span`: the
// count of its voluntary context switches.
inline long busiest_thread_wakeups(int pid, std::chrono::milliseconds span) {
  auto switches = [pid] {
    std::map<std::string, long> out;
    std::error_code ec;
    for (auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      const std::string status = read_proc_file(task.path().string() + "/status");
      const std::string key = "\nvoluntary_ctxt_switches:";
      size_t at = status.find(key);
      if (at != std::string::npos) out[task.path().filename().string()] = std::stol(status.substr(at + key.size()));
    }
    return out;
  };
  std::map<std::string, long> before = switches();
  std::this_thread::sleep_for(span);
  long most = 0;
  for (auto& [thread, count] : switches()) most = std::max(most, count - (before.count(thread) ? before[thread] : 0));
  return most;
}

// Waits until `count` such processes run; false after the time-out.
inline bool wait_for_wine_processes(const std::string& program, size_t count, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + test::scaled(std::chrono::milliseconds(timeout_ms));
  while (wine_processes_of(program).size() != count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace qm::test
