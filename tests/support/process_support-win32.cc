// Helper's programs on the host: under wine a Linux program cannot be a child of ours with our
// pipes, so tests/windows/host_helpers.py starts it and relays its output through one loopback
// connection per program. Closing the connection ends the program.
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>

#include "mc-core/platform/net.h"
#include "tests/support/process_support_backend.h"

namespace qm::test {

struct Helper::Process {
  platform::TcpStream link;
  int pid = -1;
  std::string incoming;  // what the relay sent and nobody has taken yet
  std::string output;    // the program's output taken from it and not yet read
  std::optional<int> exit_code;
  bool ended = false;  // the program's output has ended
};

void Helper::Drop::operator()(Process* process) const {
  stop_helper(*process);
  delete process;
}

namespace {

uint16_t relay_port() {
  uint16_t port = 0;
  std::ifstream(QM_TEST_HOST_HELPERS) >> port;
  return port;
}

// Reads from the relay within the time; false once the time is up or the link is gone.
bool receive(Helper::Process& p, int timeout_ms) {
  unsigned char buffer[65536];
  p.link.set_timeouts(std::chrono::milliseconds(std::max(timeout_ms, 1)));
  long n = p.link.receive_once(buffer, sizeof buffer);
  if (n <= 0) {
    if (n == 0) p.ended = true;
    return false;
  }
  p.incoming.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
  return true;
}

// Takes the next whole message of the relay: "out N\n" and N bytes, or "exit CODE\n".
bool take_message(Helper::Process& p) {
  size_t nl = p.incoming.find('\n');
  if (nl == std::string::npos) return false;
  std::string head = p.incoming.substr(0, nl);
  if (head.rfind("out ", 0) == 0) {
    size_t n = std::stoul(head.substr(4));
    if (p.incoming.size() < nl + 1 + n) return false;
    p.output.append(p.incoming, nl + 1, n);
    p.incoming.erase(0, nl + 1 + n);
    return true;
  }
  if (head.rfind("exit ", 0) == 0) {
    p.exit_code = std::stoi(head.substr(5));
    p.ended = true;
  }
  p.incoming.erase(0, nl + 1);
  return true;
}

// Takes messages until `done` holds, the relay has nothing more to say, or the time is up.
template <class Done>
void take_until(Helper::Process& p, int timeout_ms, Done done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    while (take_message(p)) {
    }
    if (done() || p.ended || p.pid < 0) return;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    receive(p, static_cast<int>(left.count()));
  }
}

}  // namespace

std::unique_ptr<Helper::Process, Helper::Drop> start_helper(const std::vector<std::string>& argv,
                                                            const std::string& cwd) {
  std::unique_ptr<Helper::Process, Helper::Drop> p(new Helper::Process);
  auto link = platform::tcp_connect(platform::loopback_v4(relay_port()), std::chrono::seconds(5));
  if (!link) return p;
  p->link = std::move(*link);
  if (!p->link.send_all(nlohmann::json{{"argv", argv}, {"cwd", cwd}}.dump() + "\n")) return p;
  // The first line is the program's id on the host, or why it did not start.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (p->incoming.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline)
    if (!receive(*p, 1000) && p->ended) break;
  size_t nl = p->incoming.find('\n');
  if (nl == std::string::npos) return p;
  std::string head = p->incoming.substr(0, nl);
  p->incoming.erase(0, nl + 1);
  if (head.rfind("pid ", 0) == 0) p->pid = std::stoi(head.substr(4));
  return p;
}

bool read_output(Helper::Process& p, std::string& out, int timeout_ms) {
  take_until(p, timeout_ms, [&] { return !p.output.empty(); });
  if (p.output.empty()) return false;
  out += p.output;
  p.output.clear();
  return true;
}

int wait_helper(Helper::Process& p, int timeout_ms) {
  take_until(p, timeout_ms, [&] { return p.exit_code.has_value(); });
  if (!p.exit_code) return -1;
  p.pid = -1;
  return *p.exit_code;
}

void stop_helper(Helper::Process& p) {
  // The relay kills the program, reaps it and says so: once it has, its ports are free again.
  if (p.pid >= 0 && !p.exit_code && p.link.send_all("stop\n"))
    take_until(p, 10000, [&] { return p.exit_code.has_value(); });
  p.link = platform::TcpStream();
  p.pid = -1;
}

int helper_pid(const Helper::Process& p) { return p.pid; }

}  // namespace qm::test
