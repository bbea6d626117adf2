// The scan of the launchers' logs for the world's port, against reading the same tails and
// nothing more (open, fstat, pread, close of each log, into one buffer), alternated.
// The log is one as the game writes it: some 80 KB of start-up, chat and server lines, the
// line of the opened world among them.
// Usage: log_scan_bench [ROUNDS [CALLS_PER_ROUND]]   (default 40 and 200)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/test_support.h"
#include "bench/bench_support.h"
#include "mc-core/detect.h"
#include "bench/launcher_log.h"

using namespace qm;

namespace {

constexpr size_t kTail = 65537;  // the scan's window and the one byte before it

// The floor: each log's tail read and nothing looked at.
char g_buffer[kTail];
size_t read_tails(const std::vector<std::filesystem::path>& logs) {
  size_t total = 0;
  for (const auto& log : logs) {
    int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    if (::fstat(fd, &st) == 0) {
      off_t at = st.st_size > static_cast<off_t>(kTail) ? st.st_size - static_cast<off_t>(kTail) : 0;
      ssize_t n = ::pread(fd, g_buffer, kTail, at);
      if (n > 0) total += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 40;
  const int calls = argc > 2 ? std::atoi(argv[2]) : 200;
  test::TempDir dir;
  const uint16_t port = 51234;
  std::vector<std::filesystem::path> logs = launcher_log_paths(dir.path());
  const std::string text = bench::launcher_log(port);
  test::write_text(logs.front(), text);
  if (scan_launcher_logs(logs) != port) bench::fail("the scan does not find the port in the log it was given");
  if (read_tails(logs) != std::min(text.size(), kTail)) bench::fail("the floor does not read the log's tail");

  bench::Alternated a = bench::alternate(
      rounds, calls, [&] { (void)scan_launcher_logs(logs); }, [&] { (void)read_tails(logs); });
  std::printf("log: %.1f KB, %zu paths (one present)\n", text.size() / 1000.0, logs.size());
  bench::print_alternated("launcher-log scan", a, 1, "us");
  return 0;
}
