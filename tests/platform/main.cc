// The platform tests' entry point: the tests, or a helper role when started with "--helper".
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "tests/platform/helpers.h"
#include "mc-core/platform/end_request.h"
#include "mc-core/platform/file.h"
#include "mc-core/platform/process.h"
#include "tests/support/support.h"

namespace qm::test {
namespace {

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(platform::path_from_utf8(path), std::ios::binary | std::ios::trunc);
  out << text;
}

// Long enough for any test, short enough that a forgotten helper ends by itself.
void linger() { std::this_thread::sleep_for(std::chrono::seconds(60)); }

}  // namespace

int run_helper(const std::vector<std::string>& args) {
  if (args.empty()) return 100;
  const std::string& role = args[0];
  if (role == "exit" && args.size() == 2) return std::stoi(args[1]);
  if (role == "linger") {
    linger();
    return 0;
  }
  if (role == "hold") {  // keeps wine's session up while the tests run (tests/windows/session.sh)
    test::bring_up_desktop();
    // Said once the desktop stands on this display, so that no test's program without a display
    // can be the one that brings it up (its windows, the notification icon's among them, would
    // then have no display).
    if (args.size() == 2) write_file(args[1], "up\n");
    std::this_thread::sleep_for(std::chrono::hours(1));
    return 0;
  }
  if (role == "args" && args.size() >= 2) {  // writes the arguments after the file's name, one per line
    std::string text;
    for (size_t i = 2; i < args.size(); ++i) text += args[i] + "\n";
    write_file(args[1], text);
    return 0;
  }
  if (role == "cwd" && args.size() == 2) {
    write_file(args[1], platform::path_to_utf8(std::filesystem::current_path()));
    return 0;
  }
  if (role == "print" && args.size() == 2) {
    std::fwrite(args[1].data(), 1, args[1].size(), stdout);
    std::fputs("on the error stream\n", stderr);
    return 0;
  }
  if (role == "listen" && args.size() == 2) {  // listens, tells its port through a file, lingers
    Listener listener;
    if (!listener.ok()) return 101;
    write_file(args[1] + ".tmp", std::to_string(listener.port()));
    std::filesystem::rename(platform::path_from_utf8(args[1] + ".tmp"), platform::path_from_utf8(args[1]));
    linger();
    return 0;
  }
  if (role == "start-in-job" && args.size() == 3) {  // in a job that ends its processes, starts a lingering
                                                     // child, tells its id through a file and ends
    if (!enter_job_that_ends_its_processes(args[1] == "may-leave")) return 104;
    auto child = platform::start_process({platform::executable_path().value(), {"--helper", "linger"}});
    if (!child) return 105;
    write_file(args[2] + ".tmp", std::to_string(child->id()));
    std::filesystem::rename(platform::path_from_utf8(args[2] + ".tmp"), platform::path_from_utf8(args[2]));
    return 0;
  }
  if (role == "start-child" && args.size() == 3) {  // starts a lingering child that "ends" with this
                                                    // one or "outlives" it, tells its id, lingers
    platform::StartOptions options{platform::executable_path().value(), {"--helper", "linger"}};
    if (args[1] == "ends") options.lifetime = platform::ChildLifetime::ends_with_program;
    auto child = platform::start_process(options);
    if (!child) return 105;
    write_file(args[2] + ".tmp", std::to_string(child->id()));
    std::filesystem::rename(platform::path_from_utf8(args[2] + ".tmp"), platform::path_from_utf8(args[2]));
    linger();
    return 0;
  }
  if (role == "end-request" && args.size() == 2) {  // ends with 7 at the system's request to end,
                                                    // once it has told so through the file
    const std::string told = args[1];
    if (!platform::on_end_request([told] {
          write_file(told, "asked to end\n");
          std::_Exit(7);
        }))
      return 106;
    write_file(told + ".listening", "");
    linger();
    return 0;
  }
  if (role == "replace" && args.size() == 2) {  // half-writes a replacement, then waits to be killed
    auto file = platform::ReplacingFile::create(platform::path_from_utf8(args[1]), platform::FileKind::private_data);
    if (!file) return 102;
    if (!file->append(std::string(1 << 20, 'n'))) return 103;
    write_file(args[1] + ".written", "");
    linger();
    return 0;
  }
  if (role == "replace-keeping-old" && args.size() == 4) {  // replaces the file with the two texts
                                                            // in turn, forever, as frpc.toml is
    const std::filesystem::path path = platform::path_from_utf8(args[1]), old = path.string() + ".old";
    for (int i = 0;; ++i) {
      auto file = platform::ReplacingFile::create(path, platform::FileKind::private_data, platform::Flush::not_needed);
      if (!file || !file->append(args[2 + i % 2]) || !file->commit_keeping_old(old)) return 102;
      if (i == 0) write_file(args[1] + ".written", "");
      if (i % 3 == 2) std::filesystem::remove(old);  // as the start after a write removes it
    }
  }
  return 100;
}

}  // namespace qm::test

int main(int argc, char** argv) {
  std::vector<std::string> args = qm::test::program_arguments(argc, argv);
  if (args.size() >= 2 && args[1] == "--helper")
    return qm::test::run_helper(std::vector<std::string>(args.begin() + 2, args.end()));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
