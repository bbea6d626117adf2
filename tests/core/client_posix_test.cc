// The client's start where only POSIX has the means to show it: a terminal's signals, file
// modes, and the system's own words for a file it will not run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "tests/support/test_support.h"
#include "mc-core/tunnel.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

int open_pidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

bool has_ended(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

// The signals waiting for a process, from /proc/PID/status: a fatal one sent to it shows here
// until it has ended.
std::string pending_signals(pid_t pid) {
  std::string status = test::read_text("/proc/" + std::to_string(pid) + "/status"), out;
  for (const char* key : {"SigPnd:", "ShdPnd:"}) {
    size_t at = status.find(key);
    if (at != std::string::npos) out += status.substr(at, status.find('\n', at) - at) + " ";
  }
  return out;
}

// A program started from a terminal starts the client; the terminal then does what it does to its
// job: Ctrl-C sends SIGINT to its foreground process group, closing it hangs up its session. The
// program ends; the client runs on.
// Only Windows bounds a program's working folder; here a data folder of any length will do.
TEST(StartClient, ALongDataFolderIsNoReasonToRefuseHere) {
  std::filesystem::path folder = "/";
  for (int i = 0; i < 8; ++i) folder /= std::string(100, 'd');
  EXPECT_EQ(data_folder_refusal(folder), std::nullopt);
}

TEST(StartClient, TheClientOutlivesTheTerminalItWasStartedFrom) {
  test::DataFolder dir;
  test::write_text(client_exe_path(), "#!/bin/sh\nexec sleep 60\n");
  std::filesystem::permissions(client_exe_path(), std::filesystem::perms::owner_all);
  for (bool hang_up : {false, true}) {
    SCOPED_TRACE(hang_up ? "the terminal closed" : "Ctrl-C");
    int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(grantpt(terminal), 0);
    ASSERT_EQ(unlockpt(terminal), 0);
    std::string side = ptsname(terminal);
    int ids[2];
    ASSERT_EQ(pipe2(ids, O_CLOEXEC), 0);
    pid_t program = fork();
    if (program == 0) {
      // The program, as a shell starts it: the session and the terminal's foreground group.
      close(terminal);
      close(ids[0]);
      signal(SIGINT, SIG_DFL);
      signal(SIGHUP, SIG_DFL);
      setsid();
      int tty = open(side.c_str(), O_RDWR);
      if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0) _exit(2);
      // A plain child of the program shares its process group, as frpc once did.
      pid_t witness = fork();
      if (witness == 0) {
        execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        _exit(127);
      }
      Result<platform::ChildProcess> client = start_client();
      pid_t sent[2] = {witness, client ? client->id() : -1};
      (void)!write(ids[1], sent, sizeof sent);
      for (;;) pause();
    }
    // Whatever fails below, nothing started here outlives the test. The program is our child
    // and stays unreaped until then; the others are reached through pidfds, never by a number
    // that might have been reused.
    int witness_fd = -1, client_fd = -1;
    struct KillAll {
      pid_t program;
      int& witness;
      int& client;
      ~KillAll() {
        kill(program, SIGKILL);
        waitpid(program, nullptr, 0);
        for (int fd : {witness, client})
          if (fd >= 0) syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0), close(fd);
      }
    } kill_all{program, witness_fd, client_fd};
    close(ids[1]);
    pid_t got[2] = {-1, -1};
    ASSERT_EQ(read(ids[0], got, sizeof got), static_cast<ssize_t>(sizeof got));
    close(ids[0]);
    auto [witness, client] = std::pair{got[0], got[1]};
    ASSERT_GT(client, 0) << "the client did not start";
    witness_fd = open_pidfd(witness);
    client_fd = open_pidfd(client);
    ASSERT_GE(witness_fd, 0);
    ASSERT_GE(client_fd, 0);
    EXPECT_EQ(getsid(client), client) << "the client leads a session of its own";
    EXPECT_EQ(getpgid(client), client);
    EXPECT_EQ(getsid(witness), program);

    if (hang_up)
      close(terminal);
    else
      ASSERT_EQ(write(terminal, "\x03", 1), 1);
    siginfo_t ended{};
    ASSERT_TRUE(test::wait_until(
        [&] {
          return waitid(P_PID, static_cast<id_t>(program), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                 ended.si_pid == program;
        },
        15s))
        << "the program should end";
    EXPECT_EQ(ended.si_code, CLD_KILLED) << ended.si_status;
    // The terminal signals its whole group at once: once the witness has ended, a signal meant
    // for the client too would be waiting for it or would have ended it.
    ASSERT_TRUE(test::wait_until([&] { return has_ended(witness_fd); }, 15s))
        << "the program's group was not signalled";
    EXPECT_FALSE(has_ended(client_fd)) << "the client ended with the terminal";
    EXPECT_EQ(pending_signals(client), "SigPnd:\t0000000000000000 ShdPnd:\t0000000000000000 ");
    if (!hang_up) close(terminal);
  }
}

TEST(StartClient, AFileTheSystemWillNotRunIsToldApartAndCanBeDiscarded) {
  test::DataFolder dir;
  using std::filesystem::perms;
  struct Case {
    const char* name;
    std::optional<std::string> text;
    perms mode;
    const char* error;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"not a program", "this is not a program\n", perms::owner_all, "Exec format error", true},
      {"not allowed to run", "#!/bin/sh\nexit 0\n", perms::owner_read | perms::owner_write, "Permission denied", true},
      {"missing", std::nullopt, perms::none, "No such file or directory", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir / "quillmarsh-mc");
    if (c.text) {
      test::write_text(client_exe_path(), *c.text);
      std::filesystem::permissions(client_exe_path(), c.mode);
    }
    Result<platform::ChildProcess> child = start_client();
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error().message, c.error);
    EXPECT_EQ(client_start_refused(child.error()), c.refused);
    EXPECT_TRUE(discard_client().ok());
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(client_exe_path())));
  }
}

}  // namespace
}  // namespace qm
