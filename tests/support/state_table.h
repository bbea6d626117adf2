// Every state the program can be in, as the player reads it: the table that the story's own test
// and the window's and the browser's page tests walk.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/status.h"
#include "app/status_story.h"

namespace qm::test {

// One row of the table: a test gives `facts` and `said`, with state_table_settings(), to
// tell_story and can compare the outcome with `told`. The rows are matched by position, so a
// member added or moved here shifts each row below.
struct StateCase {
  std::string name;  // of the state's picture too
  StoryFacts facts;
  Said said;
  Story told;  // what the player reads
};

// The settings the sentences name.
inline TunnelSettings state_table_settings() { return {"mc.example.org", 7001, "secret", 30001}; }

// Builds a new vector at each call, so a caller may change its copy. The rows start from two sets
// of facts, `hosting` and `running`, and add what sets their state apart.
inline std::vector<StateCase> state_table() {
  using std::chrono::seconds;
  // The sentences below spell this number out as 25566, so the two must change together. The
  // player port 30001 and the address mc.example.org:7001 in the texts come from
  // state_table_settings() in the same way.
  const uint16_t port = 25566;
  auto problem = [](ProblemKind kind, const char* text) { return ClientProblem{kind, text}; };
  const StoryFacts hosting{.enabled = true};
  StoryFacts running = hosting;
  running.frpc_running = true;
  running.local_port = port;
  // Takes the facts by value, so adding a problem to `hosting` or `running` leaves the originals
  // as they were for the later rows.
  auto with_problem = [&](StoryFacts f, ClientProblem p) {
    f.problem = std::move(p);
    return f;
  };
  // Starts from `hosting`, not `running`: frpc_running stays false while a problem and a local
  // port are set, which is the picture of an frpc that has exited after its login was refused.
  StoryFacts ended = with_problem(hosting, problem(ProblemKind::token_refused,
                                                   "login to the server failed: "
                                                   "token in login doesn't match token "
                                                   "from configuration"));
  ended.local_port = port;
  // The "download-failed" row uses its parts separately: the message ends up in the advice, the
  // detail in the last field of the story, where the raw words of a failure go.
  const Error unreachable{"连不上下载服务器：请检查网络，或稍后再试；一直这样请联系服主",
                          {},
                          "Failed to connect to 127.0.0.1 port 54589 after 0 ms: Couldn't connect to server"};
  // A row reads name, facts, what was said, story told. Where a Said carries seconds, the told
  // text must name the same number: seconds(6) for the failed download becomes "6 秒后自动重试". Rows
  // whose Said is a bare text carry no wait, and a problem there reads "frpc 会自动重试连接" instead.
  return {
      {"downloading",
       {.enabled = true, .downloading = true},
       "正在下载 frpc…",
       {Light::wait, "正在下载 frpc…", "第一次开服要先下载 frpc，下载完会自动开服", "", false, ""}},
      {"download-failed",
       hosting,
       Said(Phase::download_failed, "下载 frpc 失败：" + unreachable.message, unreachable, seconds(6)),
       {Light::fail, "下载 frpc 失败", "6 秒后自动重试", unreachable.message, true, unreachable.detail}},
      {"frps-unreachable",
       with_problem(running, problem(ProblemKind::server_unreachable, "connect: connection refused")),
       "运行中 · 本地端口 25566",
       {Light::fail, "连不上 frps 服务器", "frpc 会自动重试连接",
        "请检查服务器地址和 frps 端口（mc.example.org:7001），或稍后再试", true, ""}},
      {"token-refused",
       ended,
       Said(Phase::none, "隧道未连通，4 秒后重试", {}, seconds(4)),
       {Light::fail, "服务器拒绝了 Token", "4 秒后自动重试",
        "请在连接设置里检查 Token 是否填写正确（向服主要正确的 Token）", true, ""}},
      {"port-taken",
       with_problem(running, problem(ProblemKind::port_in_use, "[mc-java] start error: port already used")),
       Said(Phase::none, "隧道未连通，8 秒后重试", {}, seconds(8)),
       {Light::fail, "玩家端口已被占用", "8 秒后自动重试",
        "玩家端口 30001 已被别的隧道占用，请在连接设置里换一个玩家端口", true, ""}},
      {"port-refused",
       with_problem(running, problem(ProblemKind::port_not_allowed, "[mc-java] start error: port not allowed")),
       Said(Phase::none, "隧道未连通，2 秒后重试", {}, seconds(2)),
       {Light::fail, "服务器不允许这个玩家端口", "2 秒后自动重试",
        "服务器不允许使用玩家端口 30001，请换一个服主允许的端口", true, ""}},
      {"frpc-unknown-problem",
       with_problem(running, problem(ProblemKind::unknown, "[mc-java] start error: something new went wrong")),
       "运行中 · 本地端口 25566",
       {Light::fail, "frpc 报告了问题", "frpc 会自动重试连接",
        "这是本程序不认识的问题：点「连接体检」，把结果和下面 frpc 的原话一起发给服主", true,
        "[mc-java] start error: something new went wrong"}},
      {"blocked",
       hosting,
       Said(Phase::blocked,
            "frpc 被安全软件（杀毒软件）拦截或删除了。请在安全软件里允许（信任）数据文件夹 "
            "C:\\Users\\p\\AppData\\Roaming\\quillmarsh-mc，或把它加入排除项，然后点「停止开服」再点「一键开服」"),
       {Light::fail, "frpc 被安全软件拦截", "",
        "frpc 被安全软件（杀毒软件）拦截或删除了。请在安全软件里允许（信任）数据文件夹 "
        "C:\\Users\\p\\AppData\\Roaming\\quillmarsh-mc，或把它加入排除项，然后点「停止开服」再点「一键开服」",
        true, ""}},
      {"world-not-found",
       hosting,
       Said(Phase::waiting_for_world, "等待你打开「对局域网开放」…"),
       {Light::wait, "等待局域网端口…", "在游戏里打开单人世界，按 Esc，选「对局域网开放」→「创建局域网世界」",
        "等待你打开「对局域网开放」…", false, ""}},
      {"world-closed",
       hosting,
       Said(Phase::world_closed, "世界已关闭，隧道已暂停，等待你重新「对局域网开放」…"),
       {Light::wait, "世界已关闭", "", "世界已关闭，隧道已暂停，等待你重新「对局域网开放」…", false, ""}},
      {"network-down",
       with_problem(running, problem(ProblemKind::server_unreachable, "connect: network is unreachable")),
       Said(Phase::operator_down, "本机网络断开了：请检查网线、Wi-Fi 或路由器；网络恢复后会自动重连"),
       {Light::fail, "暂时连不上服务器", "每秒检查一次，恢复后立即重连",
        "本机网络断开了：请检查网线、Wi-Fi 或路由器；网络恢复后会自动重连", true, ""}},
      {"reconnecting",
       running,
       Said(Phase::reconnecting, "隧道断开了，网络已恢复，正在重新连接…"),
       {Light::wait, "正在重新连接…", "", "隧道断开了，网络已恢复，正在重新连接…", false, ""}},
      {"old-session-held",
       with_problem(hosting,
                    problem(ProblemKind::proxy_exists, "[mc-java] start error: proxy [mc-java] already exists")),
       Said(Phase::old_session_held,
            "服务器还占着上一次断开的隧道，等它放开（通常不到一分钟）就立即重连，不需要你做什么"),
       {Light::wait, "等待服务器放开旧隧道", "",
        "服务器还占着上一次断开的隧道，等它放开（通常不到一分钟）就立即重连，不需要你做什么", false, ""}},
      {"connecting",
       running,
       "隧道启动中，本地端口 25566",
       {Light::wait, "连接中…", "", "隧道启动中，本地端口 25566", false, ""}},
      {"online",
       {.enabled = true, .frpc_running = true, .tunnel_up = true, .local_port = port},
       "运行中 · 本地端口 25566",
       {Light::on, "✅ 隧道在线，朋友能连了", "", "运行中 · 本地端口 25566", false, ""}},
      {"stopped", {}, "已停止", {Light::off, "未开服", "", "已停止", false, ""}},
  };
}

// The status of a case as the program sends it, with its story told.
inline nlohmann::json state_status(const StateCase& c) {
  // Copies the facts field by field, so a fact added to StoryFacts that the page should see needs
  // a line here as well.
  RunStatus s;
  s.enabled = c.facts.enabled;
  s.frpc_running = c.facts.frpc_running;
  s.tunnel_up = c.facts.tunnel_up;
  s.local_port = c.facts.local_port;
  s.problem = c.facts.problem;
  s.message = c.said.message;
  // A round-trip time is given just for a tunnel that is up; in the other states the field keeps
  // its default.
  if (c.facts.tunnel_up) s.rtt_ms = 35;
  // 5 << 20 is 5242880 and 12 << 20 is 12582912, so a progress display has a fixed share of just
  // under 42% to show.
  if (c.facts.downloading) s.download = platform::TransferProgress{5 << 20, 12 << 20};
  // The story is worked out by tell_story and not copied from c.told, so a page test shows what
  // the program really says, even where the table expects something else.
  s.story = tell_story(c.facts, c.said, state_table_settings());
  // Goes through the program's own encoder and back, so the tests get the field names and forms a
  // page would receive. Text that is not valid JSON makes parse throw.
  return nlohmann::json::parse(encode_status(s));
}

}  // namespace qm::test
