// A small W3C WebDriver client (libcurl): the real program's window through WebKitWebDriver,
// or real Chromium through chromedriver.
#pragma once

#include <unistd.h>

#include <curl/curl.h>
#include <openssl/evp.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/net_support.h"
#include "tests/support/process_support.h"

namespace qm::test {

class WebDriver {
 public:
  using json = nlohmann::json;

  // Starts the driver and, through it, `program --automation` with the environment of this process.
  explicit WebDriver(const std::string& program) {
    connect("WebKitWebDriver", {{"webkitgtk:browserOptions", {{"binary", program}, {"args", {"--automation"}}}}});
  }

  // Debian's Chromium, headless, with a profile of its own in `profile_dir`, on a blank page.
  struct Chromium {
    std::string profile_dir;
    std::vector<std::string> extra_args = {};
  };
  explicit WebDriver(const Chromium& chromium) {
    json args = {"--headless=new",
                 "--disable-gpu",
                 "--no-first-run",
                 "--no-default-browser-check",
                 "--disable-background-networking",
                 "--disable-extensions",
                 "--disable-sync",
                 "--window-size=520,820",
                 "--user-data-dir=" + chromium.profile_dir};
    if (geteuid() == 0) args.push_back("--no-sandbox");  // Chromium's sandbox refuses to run as root
    for (const std::string& arg : chromium.extra_args) args.push_back(arg);
    connect("chromedriver", {{"browserName", "chrome"}, {"goog:chromeOptions", {{"args", args}}}});
  }
  ~WebDriver() {
    if (!session_.empty()) request("DELETE", "/session/" + session_, nullptr);
  }

  // An element by CSS selector (the id of WebDriver's element reference).
  std::string find(const std::string& css) {
    json body = {{"using", "css selector"}, {"value", css}};
    json v = command("POST", "/element", body);
    return v.begin().value().get<std::string>();
  }
  // The element is first scrolled to the middle of the window, as a person scrolls to what they
  // click: the page's compact bar covers the window's top while the status card is out of view.
  void click(const std::string& css) {
    script("const e = document.querySelector(arguments[0]); if (e) e.scrollIntoView({block: 'center'});",
           json::array({css}));
    command("POST", "/element/" + find(css) + "/click", json::object());
  }
  // Empties a field with keystrokes, as a person would (Ctrl+A, Backspace), so the page sees input events.
  void clear(const std::string& css) {
    type(css,
         "\xEE\x80\x89"
         "a"
         "\xEE\x80\x80"
         "\xEE\x80\x83");
  }
  void type(const std::string& css, const std::string& text) {
    command("POST", "/element/" + find(css) + "/value", json{{"text", text}});
  }
  std::string text(const std::string& css) {
    return command("GET", "/element/" + find(css) + "/text").get<std::string>();
  }
  json script(const std::string& body, json args = json::array()) {
    return command("POST", "/execute/sync", json{{"script", body}, {"args", args}});
  }
  // The text a node holds (WebKit's visible-text rule leaves out the ellipsis-cut address box).
  std::string content(const std::string& css) {
    return script("return document.querySelector(arguments[0]).textContent;", json::array({css})).get<std::string>();
  }
  std::string url() { return command("GET", "/url").get<std::string>(); }
  size_t window_count() { return command("GET", "/window/handles").size(); }
  void close_window() { command("DELETE", "/window"); }
  void navigate(const std::string& address) { command("POST", "/url", json{{"url", address}}); }
  std::vector<std::string> window_handles() {
    return command("GET", "/window/handles").get<std::vector<std::string>>();
  }
  std::string window_handle() { return command("GET", "/window").get<std::string>(); }
  void switch_to_window(const std::string& handle) { command("POST", "/window", json{{"handle", handle}}); }
  // A new tab, made the current one.
  void new_tab() {
    switch_to_window(command("POST", "/window/new", json{{"type", "tab"}})["handle"].get<std::string>());
  }

  // Waits until `css`'s text equals `expected`; false after the time-out.
  bool wait_text(const std::string& css, const std::string& expected, int timeout_ms = 10000) {
    return wait_until([&] { return text(css) == expected; }, timeout_ms);
  }

  // Waits until the script `body` returns `expected`; false after the time-out.
  bool wait_script(const std::string& body, const std::string& expected, int timeout_ms = 10000) {
    return wait_until([&] { return script(body) == expected; }, timeout_ms);
  }

  // Waits until the script `body`, given `args`, returns `expected`; false after the time-out.
  bool wait_until_script(const std::string& body, const json& args, const std::string& expected,
                         int timeout_ms = 10000) {
    return wait_until([&] { return script(body, args) == expected; }, timeout_ms);
  }

  // Clicks until `css` shows `expected`: the page's own messages last only until a status
  // has something new to say, which may come between the click and the look.
  bool click_until_text(const std::string& button, const std::string& css, const std::string& expected) {
    for (int tries = 0; tries < 5; ++tries) {
      click(button);
      if (wait_text(css, expected, 1000)) return true;
    }
    return false;
  }

  // The browser's window resized to `width` × `height` (headless: the page's viewport).
  void set_window_size(int width, int height) {
    command("POST", "/window/rect", json{{"width", width}, {"height", height}});
  }
  // The window minimised: its page is hidden and draws no frames, yet still takes scripts.
  void minimize() { command("POST", "/window/minimize", json::object()); }
  // Chromium only: the current tab's page frozen (no task of its own runs: its timers, its
  // network callbacks), as the browser freezes a tab long in the background, or active again.
  void freeze(bool frozen) {
    command("POST", "/goog/cdp/execute",
            json{{"cmd", "Page.setWebLifecycleState"}, {"params", {{"state", frozen ? "frozen" : "active"}}}});
  }

  // A picture of the page, once every transition and finite animation (the light's 0.3 s
  // colour change) has run its course; an endless one would never finish and is left running.
  // A transition that a newer status cancels rejects its `finished` with an AbortError ("The
  // operation was aborted"): it has ended as well, so it counts as done.
  void screenshot(const std::string& path) {
    script(
        "return Promise.all(document.getAnimations()"
        ".filter((a) => a.effect.getTiming().iterations !== Infinity)"
        ".map((a) => a.finished.catch(() => null))).then(() => null);");
    std::ofstream(path, std::ios::binary) << screenshot_png();
  }
  // The page's picture as it is now: PNG bytes.
  std::string screenshot_png() {
    // WebKit takes the picture at the page's next repaint, and a page that stands still may
    // not repaint for a long time: a transparent pixel of the test's own, shown a moment after
    // the request, gives it one that changes nothing it shows. Should the picture still not be
    // taken a second later (a slow machine's request came after that repaint, and the picture
    // would wait for ever), the pixel goes and comes every 250 ms until it is.
    script(
        "const pixel = document.createElement('div');"
        "pixel.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none';"
        "window.__repaint_pixel = pixel;"
        "window.setTimeout(() => document.documentElement.appendChild(pixel), 50);"
        "const again = () => { pixel.isConnected ? pixel.remove() : document.documentElement.appendChild(pixel);"
        "  window.__repaint = window.setTimeout(again, 250); };"
        "window.__repaint = window.setTimeout(again, 1000);");
    std::string b64 = command("GET", "/screenshot").get<std::string>();
    script("window.clearTimeout(window.__repaint); window.__repaint_pixel.remove();");
    std::string png(b64.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(png.data()),
                            reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    size_t padding = b64.size() >= 2 ? (b64[b64.size() - 1] == '=') + (b64[b64.size() - 2] == '=') : 0;
    png.resize(static_cast<size_t>(n) - padding);
    return png;
  }

 private:
  void connect(const std::string& driver, const json& always_match) {
    port_ = held_.port();  // the driver listens beside the holder
    driver_ = std::make_unique<Helper>(std::vector<std::string>{driver, "--port=" + std::to_string(port_)});
    (void)test::wait_until([&] { return request("GET", "/status", nullptr).is_object(); },
                           std::chrono::milliseconds(5000), std::chrono::milliseconds(50));
    json caps = {{"capabilities", {{"alwaysMatch", always_match}}}};
    json answer = request("POST", "/session", &caps);
    if (!answer.is_object() || !answer["value"].contains("sessionId"))
      throw std::runtime_error(driver + " started no session: " + answer.dump());
    session_ = answer["value"]["sessionId"].get<std::string>();
  }

  template <class Check>
  bool wait_until(Check check, int timeout_ms) {
    return test::wait_until(check, std::chrono::milliseconds(timeout_ms), std::chrono::milliseconds(50));
  }

  json command(const std::string& method, const std::string& path, const json& body = json()) {
    json answer = request(method, "/session/" + session_ + path, body.is_null() ? nullptr : &body);
    if (!answer.is_object() || (answer["value"].is_object() && answer["value"].contains("error")))
      throw std::runtime_error("WebDriver " + method + " " + path + ": " + answer.dump());
    return answer["value"];
  }

  json request(const std::string& method, const std::string& path, const json* body) {
    CURL* c = curl_easy_init();
    std::string url = "http://127.0.0.1:" + std::to_string(port_) + path, out, payload = body ? body->dump() : "";
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    if (body) curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(scaled(std::chrono::seconds(60)).count() / 1000));
    curl_easy_setopt(
        c, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
          static_cast<std::string*>(u)->append(d, s * n);
          return s * n;
        });
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
    CURLcode rc = curl_easy_perform(c);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK) return json();
    return json::parse(out, nullptr, false);
  }

  HeldPort held_;
  uint16_t port_ = 0;
  std::unique_ptr<Helper> driver_;
  std::string session_;
};

}  // namespace qm::test
