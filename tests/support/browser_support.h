// The real program in the browser shell, started as on a machine without a display, and a
// stand-in for the player's default browser that hands each page address to the test, which
// opens it in real Chromium.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mc-core/config.h"
#include "tests/support/process_support.h"
#include "tests/support/support.h"
#include "tests/support/test_support.h"
#include "tests/support/webdriver.h"

namespace qm::test {

// What xdg-open runs as the browser ($BROWSER). It is given what a browser is given on its
// command line: the page file (its path, or a file:// URL), which it follows to the page's
// address as a browser would. It keeps both in a folder of its own (the browser's side, as a
// browser's history would), and prints each address on its standard error, which must go
// nowhere near the program's own output.
class StandInBrowser {
 public:
  // `quiet`: it prints nothing. Under wine whatever winebrowser starts writes into the
  // program's own standard error (wine hands its standard error to every process it starts).
  explicit StandInBrowser(bool quiet = false) {
    write_text(script(),
               "#!/bin/sh\n"
               "printf '%s\\n' \"$1\" >> '" +
                   (dir_ / "given").string() +
                   "'\n"
                   "file=${1#file://}\n"
                   "address=$1\n"
                   "if [ -f \"$file\" ]; then\n"
                   "  address=$(grep -o 'http://127\\.0\\.0\\.1:[0-9]*/#[0-9a-f]*' \"$file\" | head -n 1)\n"
                   "fi\n"
                   "printf '%s\\n' \"$address\" >> '" +
                   (dir_ / "opened").string() + "'\n" +
                   (quiet ? "" : "echo \"stand-in browser opened $address\" >&2\n"));
    chmod(script().c_str(), 0700);
  }
  std::string script() const { return (dir_ / "browser.sh").string(); }

  // The addresses it was led to, and what it was given on its command line, in order.
  std::vector<std::string> addresses() const { return lines_of("opened"); }
  std::vector<std::string> arguments() const { return lines_of("given"); }

  // The `count`-th address handed over, once it has been, within the time-out.
  std::optional<std::string> wait_for_address(size_t count, int timeout_ms = 15000) const {
    auto deadline = std::chrono::steady_clock::now() + test::scaled(std::chrono::milliseconds(timeout_ms));
    for (;;) {
      std::vector<std::string> seen = addresses();
      if (seen.size() >= count) return seen[count - 1];
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  std::vector<std::string> lines_of(const char* name) const {
    std::vector<std::string> out;
    std::istringstream in(read_text(dir_ / name));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  TempDir dir_;
};

// quillmarsh-mc with DISPLAY and WAYLAND_DISPLAY unset and the stand-in as the browser, its
// standard output and error on the one pipe the Helper reads. The rest of the environment
// (APPDATA above all) is this process's.
inline std::vector<std::string> browser_program_argv(const StandInBrowser& browser,
                                                     const std::vector<std::string>& extra_env = {}) {
  std::vector<std::string> argv = {
      "env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "XDG_CURRENT_DESKTOP", "BROWSER=" + browser.script()};
  argv.insert(argv.end(), extra_env.begin(), extra_env.end());
  argv.insert(argv.end(), {"/bin/sh", "-c", "exec \"$0\" 2>&1", QM_TEST_PROGRAM});
  return argv;
}

// Everything the program wrote, once it has ended (or what came within the time-out).
inline std::string output_of(Helper& program, int timeout_ms = 2000) {
  program.wait_for("\x01 never printed", timeout_ms);
  std::string out;
  for (const std::string& line : program.lines()) out += line + "\n";
  return out;
}

// The port and the secret of a page address "http://127.0.0.1:PORT/#SECRET".
struct PageAddress {
  uint16_t port = 0;
  std::string secret;
};
inline std::optional<PageAddress> parse_page_address(const std::string& address) {
  const std::string start = "http://127.0.0.1:";
  size_t slash = address.find("/#", start.size());
  if (address.rfind(start, 0) != 0 || slash == std::string::npos) return std::nullopt;
  return PageAddress{static_cast<uint16_t>(std::stoi(address.substr(start.size(), slash - start.size()))),
                     address.substr(slash + 2)};
}

// Another account's server that takes a port the moment the program that held it has ended:
// it answers every request with {"ok":true}, as anything would that wants the page to go on,
// and keeps every byte it is sent.
class PortTaker {
 public:
  // Tries for up to `patience` (the port may still be held after the program ended); ok() tells.
  PortTaker(uint16_t port, std::chrono::milliseconds patience) {
    for (auto until = std::chrono::steady_clock::now() + patience;;) {
      listener_ = std::make_unique<Listener>("127.0.0.1", 64, port);
      if (listener_->ok() || std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (ok()) thread_ = std::thread([this] { serve(); });
  }
  ~PortTaker() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return listener_ && listener_->ok(); }
  // Everything it was sent, and the requests it answered.
  std::string received() {
    std::lock_guard hold(lock_);
    return received_;
  }
  int answered() const { return answered_; }

 private:
  void serve() {
    while (!stop_) {
      std::optional<platform::TcpStream> stream = listener_->accept_within(std::chrono::milliseconds(20));
      if (!stream || !stream->set_timeouts(std::chrono::seconds(2))) continue;
      // One request a connection: its head, and its body by its length.
      std::string request;
      unsigned char buffer[65536];
      for (long n; (n = stream->receive_once(buffer, sizeof buffer)) > 0;) {
        request.append(reinterpret_cast<char*>(buffer), n);
        size_t end = request.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        size_t length_at = request.find("Content-Length: ");
        size_t length = length_at < end ? std::stoul(request.substr(length_at + 16)) : 0;
        if (request.size() >= end + 4 + length) break;
      }
      {
        std::lock_guard hold(lock_);
        received_ += request;
      }
      const std::string body = R"({"ok":true})";
      if (stream->send_all("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body))
        ++answered_;
    }
  }

  std::unique_ptr<Listener> listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::mutex lock_;
  std::string received_;
  std::thread thread_;
};

// Pages left open after their program ended, and another account that takes the program's port
// as soon as the system lets it (a minute later: the port's closed connections hold it until
// then) and answers everything as the program would. A page in front notices the end before
// the stranger comes; a page the browser froze in the background (no timer of its own ran)
// notices it by the stranger's first answer, which no program with its secret wrote. Each says
// that the program has ended and how to start it again, and then sends nothing. The player uses
// both as before (the main button saves first): the stranger never learns the token (whatever
// `config_file` holds), nor the pages' secret. `page` shows `address` with its event stream open;
// `end` ends the program.
inline void expect_an_ended_programs_pages_to_give_its_port_nothing(WebDriver& page, const std::string& address,
                                                                    const std::function<void()>& end,
                                                                    const std::filesystem::path& config_file,
                                                                    const std::string& shot) {
  using namespace std::chrono_literals;
  const std::string before = read_text(config_file);
  const AppConfig settings = decode_config(before).value();
  ASSERT_FALSE(settings.token.empty()) << "a token the stranger could be given";
  const std::string in_front = page.window_handle();
  page.new_tab();
  page.navigate(address);
  ASSERT_TRUE(page.wait_text("#msg", "已停止"));
  const std::string frozen = page.window_handle();
  page.freeze(true);
  const auto at = *parse_page_address(address);

  end();
  const std::string ended =
      "quillmarsh MC 已经退出，这个页面不再可用。请重新启动 quillmarsh MC（在开始菜单或应用列表里打开它），"
      "它会打开一个新的控制页；这个页面可以关掉了。";
  const std::string main_button = "document.getElementById('main-btn').click();";
  const std::string message = "return document.getElementById('msg').textContent;";
  const std::string note = "const n = document.getElementById('ended'); return n ? n.textContent : '';";
  page.switch_to_window(in_front);
  EXPECT_TRUE(page.wait_script(note, ended, 15000)) << "nobody on the port";
  page.screenshot(shot);

  PortTaker stranger(at.port, scaled(90s));
  ASSERT_TRUE(stranger.ok()) << "port " << at.port << " could not be taken";
  page.script(main_button);
  EXPECT_TRUE(page.wait_script(message, "⚠ 保存设置失败：" + ended));
  page.switch_to_window(frozen);
  page.freeze(false);
  page.script(main_button);
  EXPECT_TRUE(page.wait_script(note, ended, 15000));
  EXPECT_TRUE(page.wait_script(message, "⚠ 保存设置失败：" + ended));
  EXPECT_GT(stranger.answered(), 0) << "the frozen page never asked the stranger: the test shows nothing";

  // Stopped, they send nothing more.
  const int asked = stranger.answered();
  for (const std::string& tab : {in_front, frozen}) {
    page.switch_to_window(tab);
    page.script(main_button);
    page.script("document.getElementById('save-btn').click();");
  }
  std::this_thread::sleep_for(scaled(1500ms));
  EXPECT_EQ(stranger.answered(), asked);
  const std::string received = stranger.received();
  EXPECT_NE(received.find("save_config"), std::string::npos) << "the frozen page's save went out: " << received;
  EXPECT_EQ(received.find(settings.token), std::string::npos) << received;
  EXPECT_EQ(received.find(at.secret), std::string::npos) << received;
  EXPECT_EQ(read_text(config_file), before);
}

}  // namespace qm::test
