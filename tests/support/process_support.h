// Helper programs the tests start on the host: real servers and clients (node with
// minecraft-protocol, frps), ended with the test. On Linux they are the tests' own children
// (process_support-posix.cc). The Windows tests under wine cannot run a Linux program as a child
// of their own (wine starts it, but hands it none of the child's streams and no handle), so
// there a program on the host, tests/windows/host_helpers.py, starts them on their behalf and
// relays their output (process_support-win32.cc).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qm::test {

// The folders of the host's node peers and frp programs, as the host names them.
inline std::string node_dir() { return QM_TEST_NODE_DIR; }
inline std::string tools_dir() { return QM_TOOLS_BIN_DIR; }

// A program on the host with its standard input and output on pipes: `argv` and `cwd` as the
// host names them (test::host_path). Closing its input tells helpers that watch it to end; the
// destructor kills and reaps it in any case.
class Helper {
 public:
  explicit Helper(std::vector<std::string> argv, const std::string& cwd = "");
  Helper(Helper&&) noexcept;
  Helper& operator=(Helper&&) noexcept;
  ~Helper();

  // Reads standard output until a line holding `text` appears; false on time-out or exit. The
  // time-outs here are scaled by test::time_scale().
  bool wait_for(const std::string& text, int timeout_ms = 15000);
  // Waits for the program to end by itself; its exit code (128 + the signal when a signal ended
  // it), or -1 after the time-out.
  int wait_exit(int timeout_ms);
  // Ends the program now.
  void stop();

  // The host's id of the process; -1 once it has been reaped or when it never started.
  int pid() const;
  const std::vector<std::string>& lines() const { return lines_; }

  struct Process;  // the platform's half, which ends the program when it is dropped
  struct Drop {
    void operator()(Process* process) const;
  };

 private:
  std::unique_ptr<Process, Drop> process_;
  std::string buffer_;
  std::vector<std::string> lines_;
};

// A real Minecraft server on the given ports of 127.0.0.1, running `program` (node by default).
inline Helper start_minecraft_server(const std::vector<uint16_t>& ports, const std::string& program = "node") {
  std::vector<std::string> argv = {program, node_dir() + "/mc-server.js"};
  for (uint16_t p : ports) argv.push_back(std::to_string(p));
  return Helper(argv, node_dir());
}

// The ports a Minecraft server started on port 0 got, from its "ready PORT..." line (after
// wait_for("ready")); empty when it has said no such line.
inline std::vector<uint16_t> ports_of_ready(const Helper& server) {
  std::vector<uint16_t> ports;
  for (const std::string& line : server.lines()) {
    if (line.rfind("ready", 0) != 0) continue;
    size_t at = 5;
    while (at < line.size()) {
      size_t end = line.find(' ', at + 1);
      std::string word = line.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
      if (!word.empty() && word.find('=') == std::string::npos) ports.push_back(static_cast<uint16_t>(std::stoi(word)));
      at = end == std::string::npos ? line.size() : end;
    }
    break;
  }
  return ports;
}

// A friend's real Minecraft client (minecraft-protocol) joining host:port; true once it is in
// the world.
inline bool friend_joins(const std::string& host, uint16_t port) {
  Helper client({"node", node_dir() + "/mc-client.js", host, std::to_string(port)}, node_dir());
  return client.wait_for("world", 25000);
}

// The same, to the address as the page shows it ("host:port").
inline bool friend_joins(const std::string& shown_address) {
  size_t colon = shown_address.rfind(':');
  if (colon == std::string::npos) return false;
  return friend_joins(shown_address.substr(0, colon),
                      static_cast<uint16_t>(std::stoi(shown_address.substr(colon + 1))));
}

}  // namespace qm::test
