// The real window while hosting for real (frps, frpc and a real Minecraft server whose status
// reply the test writes): the world a friend will see shows in the status card, and the tunnel
// client's download shows how far it has got.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>

#include "tests/support/archive_support.h"
#include "mc-core/config.h"
#include "tests/support/frame_strip.h"
#include "tests/support/frp_support.h"
#include "tests/support/http_test_server.h"
#include "tests/support/net_support.h"
#include "tests/support/operator_world.h"
#include "tests/support/page_checks.h"
#include "mc-core/platform/process.h"
#include "tests/support/proc_support.h"
#include "tests/support/status_support.h"
#include "mc-core/tunnel.h"
#include "tests/support/webdriver.h"

namespace qm {
namespace {

using nlohmann::json;

std::string shot(const std::string& name) { return std::string(QM_TEST_SHOTS_DIR) + "/" + name + ".png"; }

// What the X clipboard holds, as another program reads it.
std::string clipboard() {
  return platform::run_and_capture("xclip", {"-selection", "clipboard", "-o"}).value_or("(xclip did not run)");
}

class Hosting : public ::testing::Test {
 protected:
  ~Hosting() override {
    for (int pid : test::processes_running(client_exe_path())) kill(pid, SIGKILL);
  }

  // The operator's world (its site serving `release`) with a world opened to LAN whose status
  // reply takes the members of status.json, its launcher log, and settings pointing at them.
  void open_world(test::Release release = test::this_platforms_release()) {
    world_ = std::make_unique<test::OperatorWorld>(
        dir_.path(),
        test::WorldOptions{
            .token = "world-token", .release = release, .game_options = {"--status=" + status_file().string()}});
    ASSERT_TRUE(world_->ready()) << world_->why();
    test::write_text(world_->launcher_log(),
                     "[Render thread/INFO]: [CHAT] Local game hosted on port " + std::to_string(game_port()) + "\n");
    ASSERT_TRUE(world_->write_settings().ok());
  }
  // frpc in place, the world (its status reply empty until world_says), and the program's
  // window on it, its first status shown; nothing when the world could not be opened.
  std::unique_ptr<test::WebDriver> window_on_the_world() {
    test::install_real_frpc(client_exe_path());
    world_says(json::object());
    open_world();
    if (HasFatalFailure()) return nullptr;
    auto page = std::make_unique<test::WebDriver>(QM_TEST_PROGRAM);
    EXPECT_TRUE(page->wait_text("#state", "未开服"));
    return page;
  }
  std::filesystem::path status_file() const { return dir_ / "status.json"; }
  void world_says(const json& members) { test::write_text(status_file(), members.dump()); }
  uint16_t game_port() const { return world_->game_port; }
  std::string address() const { return "127.0.0.1:" + std::to_string(world_->public_port.port()); }

  test::DataFolder dir_;
  std::unique_ptr<test::OperatorWorld> world_;
};

// A 64 × 64 grass block drawn on a canvas and encoded by the browser engine: a real PNG.
std::string grass_block_png(test::WebDriver& page) {
  return page
      .script(
          "const c = document.createElement('canvas'); c.width = c.height = 64;"
          "const g = c.getContext('2d');"
          "g.fillStyle = '#86603a'; g.fillRect(0, 0, 64, 64);"
          "g.fillStyle = '#6fbf3a'; g.fillRect(0, 0, 64, 18);"
          "for (let x = 0; x < 64; x += 8) g.fillRect(x, 18, 8, 4 + (x * 5) % 14);"
          "g.fillStyle = '#5c3f22';"
          "for (let i = 0; i < 24; ++i) g.fillRect((i * 23) % 60, 30 + (i * 17) % 30, 4, 4);"
          "return c.toDataURL('image/png');")
      .get<std::string>();
}

// One cycle of the "on" light for a person to judge the pulse: its states in order, up from
// rest and down again to rest, cut from screenshots, enlarged four times, side by side. A
// screenshot takes longer than a state lasts, so the states the page showed live are recorded,
// the page's next step is held back (its timer call made a no-op), and each state is shown
// again for its picture, the window in front all along.
void save_pulse_strip(test::WebDriver& page, const std::string& path) {
  std::vector<int> ours = test::processes_running(QM_TEST_PROGRAM);
  ASSERT_EQ(ours.size(), 1u);
  std::string found =
      platform::run_and_capture("xdotool", {"search", "--onlyvisible", "--pid", std::to_string(ours[0])}).value_or("");
  const std::string window = found.substr(0, found.find('\n'));
  std::string root = platform::run_and_capture("xdotool", {"search", "--maxdepth", "0", "--name", ""}).value_or("");
  root = root.substr(0, root.find('\n'));
  ASSERT_FALSE(window.empty() || root.empty());
  // The light pulses only in front: the pointer onto the window, and the focus with it.
  auto to_front = [&] {
    (void)platform::run_and_capture("xdotool", {"mousemove", "--window", window, "300", "20"});
    (void)platform::run_and_capture("xdotool", {"windowfocus", "--sync", window});
  };
  to_front();
  const std::string where = "return document.body.classList.contains('idle') ? 'idle' : 'in front';";
  ASSERT_TRUE(page.wait_script(where, "in front"));
  page.script(
      "window.__states = {}; window.__changes = 0;"
      "const dot = document.getElementById('dot');"
      "new MutationObserver(() => {"
      "  const scale = dot.style.getPropertyValue('--halo-scale');"
      "  if (scale !== '') window.__states[scale] = dot.style.getPropertyValue('--halo-opacity');"
      "  window.__changes += 1;"
      "}).observe(dot, { attributes: true, attributeFilter: ['style'] });");
  ASSERT_TRUE(page.wait_script("return String(window.__changes >= 13);", "true", 6000));
  std::map<double, json> by_scale;  // the states from rest to the swell
  const json states = page.script("return window.__states;");
  for (const auto& [scale, opacity] : states.items()) by_scale[std::stod(scale)] = json::array({scale, opacity});
  ASSERT_GE(by_scale.size(), 4u);
  std::vector<json> cycle;
  for (const auto& [scale, state] : by_scale) cycle.push_back(state);
  for (auto down = std::next(by_scale.rbegin()); down != by_scale.rend(); ++down) cycle.push_back(down->second);
  // The step under way is the last: once the count holds for longer than a state lasts, the
  // page stands still.
  page.script("window.__timer = window.setTimeout; window.setTimeout = () => 0;");
  for (int held = 0, last = -1; held < 5;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int now = page.script("return window.__changes;").get<int>();
    held = now == last ? held + 1 : 0;
    last = now;
  }
  const json box = page.script(
      "const r = document.getElementById('dot').getBoundingClientRect();"
      "return [Math.round(r.left), Math.round(r.top)];");
  std::vector<std::string> frames;
  // A screenshot waits for the page's next repaint: each state is set a moment after the
  // request, and that repaint is the picture.
  for (const json& state : cycle) {
    page.script(
        "const [scale, opacity] = arguments[0];"
        "window.__timer(() => { const d = document.getElementById('dot');"
        "  d.style.setProperty('--halo-scale', scale); d.style.setProperty('--halo-opacity', opacity); }, 150);",
        json::array({state}));
    frames.push_back(page.screenshot_png());
    const json shown = page.script(
        "const d = document.getElementById('dot');"
        "return [d.style.getPropertyValue('--halo-scale'), d.style.getPropertyValue('--halo-opacity')];");
    ASSERT_EQ(shown, state);
  }
  // The pulse again: the page's timer back, and a focus change that starts the pulse anew.
  page.script("window.setTimeout = window.__timer;");
  (void)platform::run_and_capture("xdotool", {"mousemove", "0", "0"});
  (void)platform::run_and_capture("xdotool", {"windowfocus", "--sync", root});
  ASSERT_TRUE(page.wait_script(where, "idle"));
  to_front();
  ASSERT_TRUE(page.wait_script(where, "in front"));
  ASSERT_TRUE(test::write_frame_strip(frames, {box[0].get<int>() - 10, box[1].get<int>() - 10, 33, 33}, 4, path));
}

// The check-up in the real window: green while hosting, then failing at the login with a token
// frps refuses; its copied report names the hop and holds no token.
TEST_F(Hosting, TheCheckupShowsEachHopAndCopiesItsReport) {
  auto window = window_on_the_world();
  ASSERT_TRUE(window);
  test::WebDriver& page = *window;
  page.click("#main-btn");
  ASSERT_TRUE(page.wait_text("#state", "✅ 隧道在线，朋友能连了", 30000)) << page.text("#msg");
  ASSERT_NO_FATAL_FAILURE(
      test::expect_the_checkup_green_then_failing_at_the_login(page, shot("checkup-green"), shot("checkup-failing")));
  page.click("#checkup-copy");
  ASSERT_TRUE(page.wait_text("#checkup-note", "结果已复制"));
  const std::string report = clipboard();
  EXPECT_NE(report.find("连接体检\n1. ✅ 本地世界：端口 " + std::to_string(game_port())), std::string::npos) << report;
  EXPECT_NE(report.find("4. ❌ 登录：frps 拒绝了 Token"), std::string::npos) << report;
  EXPECT_EQ(report.find("not-the-token"), std::string::npos) << "no token in the report";
  EXPECT_EQ(report.find("world-token"), std::string::npos);
}

// One story on the card from the click to the world closed and back to waiting: every render's
// state line, message line and tunnel box agree, whatever the order the statuses and answers
// came in. The world closing is the game's own log line; the world itself stays up.
TEST_F(Hosting, TheCardTellsOneStoryFromTheStartToTheWorldClosed) {
  auto window = window_on_the_world();
  ASSERT_TRUE(window);
  test::WebDriver& page = *window;
  page.script(
      "window.__story = [];"
      "const t = (id) => document.getElementById(id).textContent;"
      "new MutationObserver(() => {"
      "  const now = [t('state'), t('msg'), t('tun')], last = window.__story[window.__story.length - 1];"
      "  if (!last || now.some((v, i) => v !== last[i])) window.__story.push(now);"
      "}).observe(document.querySelector('.status'), { subtree: true, childList: true, characterData: true });");
  page.click("#main-btn");
  ASSERT_TRUE(page.wait_text("#state", "✅ 隧道在线，朋友能连了", 30000)) << page.text("#msg");
  const std::string running = "运行中 · 本地端口 " + std::to_string(game_port());
  EXPECT_TRUE(page.wait_text("#msg", running));
  std::ofstream(dir_ / ".minecraft" / "logs" / "latest.log", std::ios::app)
      << "[12:00:02] [Server thread/INFO]: Stopping server\n";
  const std::string paused = "世界已关闭，隧道已暂停，等待你重新「对局域网开放」…";
  ASSERT_TRUE(page.wait_text("#msg", paused, 15000)) << page.text("#msg");
  EXPECT_EQ(page.text("#state"), "世界已关闭");
  EXPECT_EQ(page.text("#tun"), "停止");
  page.screenshot(shot("world-closed"));

  // What each state may be told with: the tunnel box as the light says, and no line of another
  // stage (the start's line once online, a running or stopped line while waiting).
  const std::vector<std::string> before_online = {"隧道启动中", "等待你打开", "世界已关闭", "已停止"};
  const json story = page.script("return window.__story;");
  std::vector<std::string> states;
  for (const json& seen : story) {
    const std::string state = seen[0], msg = seen[1], tun = seen[2];
    SCOPED_TRACE(seen.dump());
    auto says = [&](const std::string& start) { return msg.rfind(start, 0) == 0; };
    if (state == "✅ 隧道在线，朋友能连了") {
      EXPECT_EQ(tun.rfind("在线", 0), 0u);
      for (const std::string& line : before_online) EXPECT_FALSE(says(line));
    } else if (state == "连接中…") {
      EXPECT_EQ(tun, "连接中");
      EXPECT_FALSE(says("已停止") || says("运行中"));
    } else {
      EXPECT_TRUE(state == "等待局域网端口…" || state == "世界已关闭") << state;
      EXPECT_EQ(tun, "停止");
      EXPECT_FALSE(says("已停止") || says("运行中") || says("隧道启动中"));
    }
    if (states.empty() || states.back() != state) states.push_back(state);
  }
  // Waiting or connecting (whichever answer came first), online, the world closed.
  ASSERT_GE(states.size(), 2u) << story.dump();
  EXPECT_EQ(states.back(), "世界已关闭") << story.dump();
  EXPECT_EQ(states[states.size() - 2], "✅ 隧道在线，朋友能连了") << story.dump();
}

TEST_F(Hosting, TheWorldAsItsStatusSaysShowsInTheStatusCard) {
  auto window = window_on_the_world();
  ASSERT_TRUE(window);
  test::WebDriver& page = *window;
  EXPECT_TRUE(page.script("return document.getElementById('world').hidden;").get<bool>()) << "no world before hosting";
  const std::string icon = grass_block_png(page);
  ASSERT_TRUE(icon.starts_with("data:image/png;base64,iVBORw0KGgo"));
  world_says({{"description",
               {{"text", ""},
                {"extra", json::array({{{"text", "Steve"}, {"color", "gold"}, {"bold", true}},
                                       {{"text", "的"}, {"color", "white"}},
                                       {{"text", "生存世界"}, {"color", "green"}},
                                       "\n§7今晚一起挖矿"})}}},
              {"players",
               {{"max", 8},
                {"online", 2},
                {"sample", json::array({{{"name", "Steve"}, {"id", "8667ba71-b85a-4004-af54-457a9734eed7"}},
                                        {{"name", "Alex"}, {"id", "ec561538-f3fd-461d-aff5-086b22154bce"}}})}}},
              {"favicon", icon}});

  page.click("#main-btn");
  ASSERT_TRUE(page.wait_text("#state", "✅ 隧道在线，朋友能连了", 30000)) << page.text("#msg");
  const std::string motd = "return document.getElementById('motd').textContent;";
  ASSERT_TRUE(page.wait_script(motd, "Steve的生存世界\n今晚一起挖矿", 15000)) << page.script(motd);
  EXPECT_EQ(page.text("#world-version"), "版本 1.21.1");
  EXPECT_EQ(page.text("#world-players"), "在线玩家 2/8");
  EXPECT_EQ(page.content("#world-names"), "Steve、Alex");
  const std::string shown =
      "const i = document.getElementById('world-icon');"
      "return JSON.stringify([i.hidden, i.naturalWidth, i.getAttribute('src') === arguments[0]]);";
  EXPECT_TRUE(page.wait_until_script(shown, json::array({icon}), "[false,64,true]"))
      << page.script(shown, json::array({icon}));
  ASSERT_NO_FATAL_FAILURE(save_pulse_strip(page, shot("pulse-strip")));

  // The card says what friends need: this world checks no accounts (it was asked with a login
  // it never let in), and an address of this machine is for trying here only.
  const std::string notes = "return document.getElementById('world-notes').textContent;";
  const std::string open_world = "这个世界不验证正版账号：朋友用正版或离线启动器都能进来";
  ASSERT_TRUE(
      page.wait_until_script("return String(document.getElementById('world-notes').textContent"
                             ".includes(arguments[0]));",
                             json::array({open_world}), "true", 15000))
      << page.script(notes);
  page.screenshot(shot("world"));  // the card with what friends need
  // The invitation carries the address, the edition, the version, where to type it, and what the card says.
  EXPECT_TRUE(page.click_until_text("#invite-btn", "#msg", "邀请已复制"));
  EXPECT_EQ(clipboard(), "来我的 Minecraft 世界玩！地址：" + address() +
                             "\n用 Minecraft Java 版 1.21.1，在「多人游戏」→「添加服务器」里填上面的地址\n" +
                             page.script(notes).get<std::string>());
  EXPECT_TRUE(page.click_until_text("#copy-btn", "#msg", "地址已复制"));
  EXPECT_EQ(clipboard(), address());

  // A message of the day that holds markup shows as text; an icon that is not a PNG is dropped.
  const std::string gif = "data:image/png;base64,R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==";
  const std::string markup = "<img src=x onerror=\"document.title='owned'\"><b>bold</b>";
  world_says({{"description", {{"text", markup}}}, {"players", {{"max", 8}, {"online", 0}}}, {"favicon", gif}});
  ASSERT_TRUE(page.wait_script(motd, markup, 15000)) << page.script(motd);
  EXPECT_EQ(page.script("return document.querySelectorAll('#motd *').length;"), 0);
  EXPECT_EQ(page.script("return document.querySelectorAll('#world img').length;"), 1) << "only the page's own icon";
  EXPECT_EQ(page.script("const i = document.getElementById('world-icon');"
                        "return JSON.stringify([i.hidden, i.hasAttribute('src')]);"),
            "[true,false]");
  EXPECT_EQ(page.text("#world-players"), "在线玩家 0/8");
  EXPECT_EQ(page.content("#world-names"), "");
  EXPECT_EQ(page.script("return document.title;"), "quillmarsh 我的世界 · 一键开服");
  page.script(
      "window.__world = 'asking';"
      "window.__quillmarsh.invoke('status').then((s) => { window.__world = JSON.stringify(s.world); });");
  ASSERT_TRUE(page.wait_script("return String(window.__world !== 'asking');", "true"));
  EXPECT_EQ(json::parse(page.script("return window.__world;").get<std::string>())["favicon"], nullptr)
      << "the program itself dropped the icon";
  page.screenshot(shot("world-markup-as-text"));

  // Switched off: the world goes from the card.
  page.click("#main-btn");
  ASSERT_TRUE(page.wait_text("#state", "未开服", 15000));
  EXPECT_TRUE(page.script("return document.getElementById('world').hidden;").get<bool>());
}

// A loopback site sends the 12 MB archive slowly: the figures rise to 100 % and end with the
// client started and the tunnel online.
TEST_F(Hosting, TheDownloadsFiguresRiseUntilTheClientRuns) {
  const std::string archive = test::make_archive(
      {{"frp_0.71.0_linux_amd64/frpc", test::read_text(test::tools_dir() + "/frpc")}}, test::ArchiveKind::tar_gz);
  ASSERT_GT(archive.size(), 10'000'000u);
  test::HttpAnswer slow{200, archive};
  slow.piece = 64 * 1024;
  slow.piece_gap_ms = 20;
  world_says(json::object());
  ASSERT_NO_FATAL_FAILURE(open_world({"/frp.tar.gz", archive}));
  world_->site->answer("/frp.tar.gz", slow);
  test::WebDriver page(QM_TEST_PROGRAM);
  ASSERT_TRUE(page.wait_text("#state", "未开服"));
  page.script(
      "window.__figures = [];"
      "new MutationObserver(() => {"
      "  const d = document.getElementById('dl'), t = document.getElementById('dl-text').textContent;"
      "  const w = document.getElementById('dl-bar').style.width;"
      "  const last = window.__figures[window.__figures.length - 1];"
      "  const now = d.hidden ? 'hidden' : t + ' | ' + w;"
      "  if (now !== last) window.__figures.push(now);"
      "}).observe(document.querySelector('.status'), { subtree: true, childList: true, characterData: true, "
      "attributes: true });");
  page.click("#main-btn");
  // A picture half way through.
  const std::string halfway =
      "const m = /([0-9]+) %/.exec(document.getElementById('dl-text').textContent);"
      "return String(!document.getElementById('dl').hidden && !!m && +m[1] >= 25 && +m[1] <= 75);";
  if (page.wait_script(halfway, "true", 30000)) page.screenshot(shot("downloading"));
  ASSERT_TRUE(page.wait_text("#state", "✅ 隧道在线，朋友能连了", 60000)) << page.text("#msg");
  EXPECT_TRUE(page.script("return document.getElementById('dl').hidden;").get<bool>())
      << "the figures go once it is done";

  std::vector<std::string> figures = page.script("return window.__figures;").get<std::vector<std::string>>();
  char total[32];
  std::snprintf(total, sizeof total, "%.1f", archive.size() / 1048576.0);
  const std::regex form("下载 frpc：([0-9]+) % · ([0-9]+\\.[0-9]) / " + std::string(total) + " MB \\| ([0-9]+)%");
  std::vector<int> percents;
  std::string all;
  for (const std::string& f : figures) {
    all += f + "\n";
    std::smatch m;
    if (f == "hidden") continue;
    ASSERT_TRUE(std::regex_match(f, m, form)) << f;
    EXPECT_EQ(m[1], m[3]) << "the bar is as long as the percentage says: " << f;
    percents.push_back(std::stoi(m[1]));
  }
  ASSERT_GE(percents.size(), 5u) << all;
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end())) << all;
  EXPECT_LT(percents.front(), 25) << all;
  EXPECT_EQ(percents.back(), 100) << all;
  EXPECT_EQ(figures.back(), "hidden") << all;
  EXPECT_TRUE(std::filesystem::exists(client_exe_path()));

  // Without an announced size the page gives the MB so far and no bar.
  json unannounced = {
      {"enabled", true},    {"local_port", nullptr},       {"frpc_running", false},
      {"tunnel_up", false}, {"message", "正在下载 frpc…"}, {"download", {{"done", 5 * 1048576}, {"total", nullptr}}}};
  EXPECT_EQ(page.script(
                "window.__quillmarsh.__emit('status', arguments[0]);"
                "return [document.getElementById('dl-text').textContent, document.getElementById('dl-track').hidden];",
                json::array({unannounced})),
            json::array({"下载 frpc：5.0 MB", true}));
}

}  // namespace
}  // namespace qm
