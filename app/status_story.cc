/*
 * Turns the facts of a status, and what the supervisor said last, into the short story the player
 * reads: a light, a headline, a message and a detail. tell_story tries its cases in a fixed order
 * and returns at the first that fits, so that order decides which news wins when several hold. The
 * helpers supply the wording for each problem kind or phase, and story_json gives the result its
 * JSON form. It all works on the arguments alone and takes no lock.
 */
#include "app/status_story.h"

#include "mc-core/base/system_words.h"

namespace qm {

// Light::off breaks out of the switch and gives the empty string.
const char* light_name(Light light) {
  switch (light) {
    case Light::wait:
      return "wait";
    case Light::on:
      return "on";
    case Light::fail:
      return "fail";
    case Light::off:
      break;
  }
  return "";
}

nlohmann::ordered_json story_json(const Story& story) {
  nlohmann::ordered_json j;
  j["light"] = light_name(story.light);
  j["headline"] = story.headline;
  j["detail"] = story.detail;
  j["message"] = story.message;
  j["fault"] = story.fault;
  j["words"] = story.words;
  return j;
}

// The advice quotes the address and ports in `t`, so `t` has to be the settings the failing client
// was started with, not ones saved since.
std::string problem_sentence(const ClientProblem& problem, const TunnelSettings& t) {
  const std::string server = t.server + ":" + std::to_string(t.server_port);
  const std::string port = std::to_string(t.remote_port);
  switch (problem.kind) {
    case ProblemKind::token_refused:
      return "请在连接设置里检查 Token 是否填写正确（向服主要正确的 Token）";
    case ProblemKind::server_unreachable:
      return "请检查服务器地址和 frps 端口（" + server + "），或稍后再试";
    case ProblemKind::port_in_use:
      return "玩家端口 " + port + " 已被别的隧道占用，请在连接设置里换一个玩家端口";
    case ProblemKind::port_not_allowed:
      return "服务器不允许使用玩家端口 " + port + "，请换一个服主允许的端口";
    case ProblemKind::port_unavailable:
      return "玩家端口 " + port + " 在服务器上暂不可用，请换一个玩家端口";
    case ProblemKind::proxy_exists:
      return "服务器上已经登记了另一条同名的隧道（可能是同一服务器上另一位玩家的，也可能是你上次没关掉的），"
             "请一两分钟后再试；一直这样请联系服主";
    case ProblemKind::unknown:
      break;
  }
  return "这是本程序不认识的问题：点「连接体检」，把结果和下面 frpc 的原话一起发给服主";
}

namespace {

// Goes with problem_sentence: a new kind needs a case in both, or it gets the general text.
const char* problem_headline(ProblemKind kind) {
  switch (kind) {
    case ProblemKind::token_refused:
      return "服务器拒绝了 Token";
    case ProblemKind::server_unreachable:
      return "连不上 frps 服务器";
    case ProblemKind::port_in_use:
      return "玩家端口已被占用";
    case ProblemKind::port_not_allowed:
      return "服务器不允许这个玩家端口";
    case ProblemKind::port_unavailable:
      return "玩家端口暂不可用";
    case ProblemKind::proxy_exists:
      return "服务器上已有同名隧道";
    case ProblemKind::unknown:
      break;
  }
  return "frpc 报告了问题";
}

// Null means the phase is no trouble of its own, and tell_story goes on to its next case.
const char* trouble_headline(Phase phase) {
  switch (phase) {
    case Phase::download_failed:
      return "下载 frpc 失败";
    case Phase::config_failed:
      return "写入 frpc 配置失败";
    case Phase::start_failed:
      return "启动 frpc 失败";
    case Phase::blocked:
      return "frpc 被安全软件拦截";
    default:
      return nullptr;
  }
}

// The count is printed as seconds: 5 gives "5 秒后自动重试". `otherwise` becomes a std::string, so it
// must not be null.
std::string retry_text(const Said& said, const char* otherwise) {
  if (said.retry_in) return std::to_string(said.retry_in->count()) + " 秒后自动重试";
  return otherwise;
}

std::string port_line(const char* lead, const std::optional<uint16_t>& port) {
  return port ? lead + std::to_string(*port) : std::string();
}

}  // namespace

Story tell_story(const StoryFacts& f, const Said& said, const TunnelSettings& settings) {
  Story s;
  // An answering tunnel outranks a problem or phase that is still remembered.
  if (f.tunnel_up) {
    s.light = Light::on;
    s.headline = kOnlineHeadline;
    s.message = port_line("运行中 · 本地端口 ", f.local_port);
    return s;
  }
  if (!f.enabled) {
    s.headline = kOffHeadline;
    s.message = said.message;
    return s;
  }
  if (f.downloading) {
    s.light = Light::wait;
    s.headline = "正在下载 frpc…";
    s.detail = "第一次开服要先下载 frpc，下载完会自动开服";
    return s;
  }
  // The supervisor's own look at the road tells more than what frpc's log said last.
  if (said.phase == Phase::operator_down) {
    s.light = Light::fail;
    s.headline = "暂时连不上服务器";
    s.detail = "每秒检查一次，恢复后立即重连";
    s.message = said.message;
    s.fault = true;
    return s;
  }
  // Checked before the problem, which is kept over a restart and would otherwise show the old
  // trouble during a reconnect.
  if (said.phase == Phase::reconnecting || said.phase == Phase::old_session_held) {
    s.light = Light::wait;
    s.headline = said.phase == Phase::reconnecting ? "正在重新连接…" : "等待服务器放开旧隧道";
    s.message = said.message;
    return s;
  }
  if (f.problem) {
    s.light = Light::fail;
    s.headline = problem_headline(f.problem->kind);
    s.message = problem_sentence(*f.problem, settings);
    s.fault = true;
    s.detail = retry_text(said, f.frpc_running ? "frpc 会自动重试连接" : "");
    // Only the unknown kind quotes frpc, since its sentence asks the player to pass on the words
    // below.
    if (f.problem->kind == ProblemKind::unknown) s.words = f.problem->text;
    return s;
  }
  if (const char* headline = trouble_headline(said.phase)) {
    s.light = Light::fail;
    s.headline = headline;
    const Error told = in_players_words(said.error);
    s.message = told.message.empty() ? said.message : told.message;
    s.fault = true;
    s.detail = retry_text(said, "");
    s.words = told.detail;
    return s;
  }
  // A glance never probes, so even a working tunnel can read as connecting here until a full
  // status comes.
  if (f.frpc_running) {
    s.light = Light::wait;
    s.headline = kConnectingHeadline;
    s.message = port_line("隧道启动中，本地端口 ", f.local_port);
    return s;
  }
  s.light = Light::wait;
  if (said.phase == Phase::world_closed) {
    s.headline = "世界已关闭";
    // Empty when the phase is a remembered one, because said_now clears its message; the headline
    // then stands alone.
    s.message = said.message;
    return s;
  }
  s.headline = kWaitingHeadline;
  s.message = said.message;
  s.detail = "在游戏里打开单人世界，按 Esc，选「对局域网开放」→「创建局域网世界」";
  return s;
}

}  // namespace qm
