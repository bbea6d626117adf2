#include "mc-core/checkup.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "mc-core/platform/env.h"
#include "mc-core/platform/file.h"
#include "mc-core/platform/thread.h"
#include "mc-core/platform/watch.h"
#include "mc-core/tunnel.h"
#include "mc-core/base/unicode.h"

namespace qm {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using namespace std::chrono_literals;

// A lookup can give many addresses; a friend's game tries the first few.
constexpr size_t kMostAddressesTried = 8;
constexpr auto kTrialPoll = 100ms;
constexpr auto kTrialEndSeen = 250ms;
// Another service's greeting or another world's description, as the row quotes it.
constexpr size_t kQuotedChars = 60;

int64_t whole_ms(std::chrono::nanoseconds d) { return std::chrono::duration_cast<milliseconds>(d).count(); }
std::string ms_text(std::chrono::nanoseconds d) { return std::to_string(whole_ms(d)) + " ms"; }
std::string in_quotes(std::string_view text) { return "「" + std::string(text) + "」"; }

CheckRow row(Hop hop, Mark mark, std::string result, std::string advice = "", std::optional<int64_t> ms = {}) {
  return {hop, mark, std::move(result), std::move(advice), ms, ""};
}

CheckRow skipped(Hop hop, Hop needed) {
  return row(hop, Mark::skipped, "没有检查：要先通过" + in_quotes(hop_title(needed)));
}

bool passed(const CheckRow& r) { return r.mark == Mark::ok || r.mark == Mark::warn; }

// The first line of what a peer said, printable and short.
std::string shown_line(std::string_view bytes) {
  std::u32string text = decode_utf8_lossy(bytes.substr(0, bytes.find_first_of("\r\n")));
  std::u32string shown;
  for (char32_t c : text) {
    if (shown.size() == kQuotedChars) break;
    shown.push_back(c < 0x20 || c == 0x7F ? U'?' : c);
  }
  return encode_utf8(shown);
}

std::string failure_text(platform::ConnectFailure failure) {
  switch (failure) {
    case platform::ConnectFailure::refused:
      return "连接被拒绝";
    case platform::ConnectFailure::timed_out:
      return "超时（" + std::to_string(kConnectHopTimeout.count()) + " ms 内没有回应）";
    case platform::ConnectFailure::unreachable:
      return "网络不可达";
    case platform::ConnectFailure::other:
      break;
  }
  return "连接失败";
}

std::string failure_advice(platform::ConnectFailure failure) {
  switch (failure) {
    case platform::ConnectFailure::refused:
      return "服务器上没有程序在这个端口接受连接：检查 frps 端口是否写对，或请服主确认 frps 正在运行";
    case platform::ConnectFailure::timed_out:
      return "连接没有任何回应：可能被防火墙或安全组挡住，或服务器没有开机，请服主检查是否放行了这个端口";
    case platform::ConnectFailure::unreachable:
      return "你的电脑到不了这个地址：检查本机的网络连接（IPv6 地址需要你的网络支持 IPv6）";
    case platform::ConnectFailure::other:
      break;
  }
  return "检查本机网络，或请服主确认服务器正常";
}

// 1. The world on this machine.
CheckRow world_hop(const CheckupDeps& deps, std::optional<WorldFinding>& world) {
  world = deps.find_world(kWorldHopTimeout);
  if (!world)
    return row(Hop::local_world, Mark::fail, "没有找到开放到局域网的世界",
               "在游戏里进入单人世界，按 Esc，选「对局域网开放」并创建局域网世界，然后再体检一次");
  const nlohmann::ordered_json shown = world_json(world->status.status);
  const std::string source =
      world->found.source == LanPortSource::launcher_log ? "来自游戏日志" : "来自 Java 进程的监听端口";
  return row(Hop::local_world, Mark::ok,
             "端口 " + std::to_string(world->found.port) + "（" + source + "），版本 " +
                 shown["version"].get<std::string>() + "，玩家 " + std::to_string(shown["online"].get<int64_t>()) +
                 "/" + std::to_string(shown["max"].get<int64_t>()) + "，往返 " + ms_text(world->status.round_trip),
             "", whole_ms(world->status.round_trip));
}

// 2. The server's name and what it resolves to.
CheckRow address_hop(const AppConfig& config, const CheckupDeps& deps,
                     std::vector<platform::SocketAddress>& addresses) {
  // The name as frpc is given it: a stray blank that frpc would stumble on shows here too.
  const std::string& host = config.server;
  if (trim_white_space(host).empty())
    return row(Hop::server_address, Mark::fail, "设置里没有填写服务器地址", "在设置里填写服主给你的服务器地址");
  const bool literal = platform::parse_ip_literal(host, config.server_port).has_value();
  const auto started = steady_clock::now();
  std::optional<std::vector<platform::SocketAddress>> found =
      deps.resolve(host, config.server_port, kResolveHopTimeout);
  const auto took = steady_clock::now() - started;
  if (!found || found->empty())
    return row(
        Hop::server_address, Mark::fail,
        in_quotes(host) + (found ? " 解析不到任何地址" : " 在 " + ms_text(kResolveHopTimeout) + " 内没有解析出地址"),
        "检查服务器地址有没有拼错；如果没错，可能是本机网络或 DNS 有问题");
  addresses = std::move(*found);
  std::string listed;
  std::optional<std::string> loopback, private_network;
  for (const platform::SocketAddress& a : addresses) {
    const std::string text = platform::address_text(a);
    listed += (listed.empty() ? "" : "、") + text;
    const platform::AddressScope scope = platform::address_scope(a);
    if (scope == platform::AddressScope::loopback && !loopback) loopback = text;
    if (scope == platform::AddressScope::private_network && !private_network) private_network = text;
  }
  if (literal)  // written as an address: meant as it stands, wherever it points
    return row(Hop::server_address, Mark::ok, listed + "（设置里直接写的地址）", "", whole_ms(took));
  if (loopback)
    return row(Hop::server_address, Mark::fail, in_quotes(host) + " 解析到了本机地址 " + *loopback,
               "朋友连不到这个地址：检查服务器地址是否写错了（多写或少写了字母），应当填服主给你的公网地址");
  if (private_network)
    return row(Hop::server_address, Mark::fail, in_quotes(host) + " 解析到了内网地址 " + *private_network,
               "内网地址只有同一个网络里的人能连上：填服主给你的公网地址");
  return row(Hop::server_address, Mark::ok, in_quotes(host) + " 解析到 " + listed, "", whole_ms(took));
}

// 3. A TCP connection to frps at each address, all at once, each within kConnectHopTimeout.
CheckRow frps_port_hop(const AppConfig& config, const CheckupDeps& deps,
                       const std::vector<platform::SocketAddress>& addresses,
                       std::vector<platform::SocketAddress>& reachable) {
  std::vector<platform::SocketAddress> tried(addresses.begin(),
                                             addresses.begin() + std::min(addresses.size(), kMostAddressesTried));
  struct Attempt {
    std::optional<platform::ConnectFailure> failure;
    std::chrono::nanoseconds took{0};
  };
  std::vector<std::future<Attempt>> attempts;
  for (const platform::SocketAddress& a : tried)
    attempts.push_back(std::async(std::launch::async, [&deps, a] {
      const auto started = steady_clock::now();
      Result<platform::TcpStream> stream = deps.connect(a, kConnectHopTimeout);
      Attempt out{std::nullopt, steady_clock::now() - started};
      if (!stream) out.failure = platform::connect_failure(stream.error());
      return out;
    }));
  std::string result;
  std::optional<std::chrono::nanoseconds> fastest;
  std::optional<platform::ConnectFailure> first_failure;
  for (size_t i = 0; i < tried.size(); ++i) {
    Attempt a = attempts[i].get();
    result += (result.empty() ? "" : "；") + platform::address_text(tried[i]) + ":" +
              std::to_string(config.server_port) + " ";
    if (a.failure) {
      result += failure_text(*a.failure);
      if (!first_failure) first_failure = a.failure;
    } else {
      result += "连接成功（" + ms_text(a.took) + "）";
      reachable.push_back(tried[i]);
      if (!fastest || a.took < *fastest) fastest = a.took;
    }
  }
  std::optional<int64_t> ms = fastest ? std::optional<int64_t>(whole_ms(*fastest)) : std::nullopt;
  if (reachable.empty()) return row(Hop::frps_port, Mark::fail, result, failure_advice(*first_failure));
  if (first_failure)
    return row(Hop::frps_port, Mark::warn, result,
               "有的地址连不上，朋友的游戏可能先试到它：" + failure_advice(*first_failure), ms);
  return row(Hop::frps_port, Mark::ok, result, "", ms);
}

CheckRow with_words(CheckRow r, std::string words) {
  r.words = std::move(words);
  return r;
}

// 4. frpc's own verdict on the token and the players' port.
CheckRow login_hop(const AppConfig& config, const LoginFinding& login) {
  if (login.from == LoginFinding::From::none) return row(Hop::login, Mark::warn, login.why_none, login.why_none_advice);
  const std::string by = login.from == LoginFinding::From::trial         ? "（试连的 frpc，已结束）"
                         : login.from == LoginFinding::From::hosting_log ? "（开服时 frpc 的日志）"
                                                                         : "（正在运行的 frpc）";
  const std::string port = std::to_string(config.remote_port);
  if (!login.verdict)
    return login.from == LoginFinding::From::trial
               ? row(Hop::login, Mark::warn, "frpc 在 " + ms_text(kLoginHopTimeout) + " 内没有说明登录结果" + by,
                     "frps 可能很忙或网络很慢：稍后再体检一次")
               : row(Hop::login, Mark::warn, "frpc 正在登录，还没有结果" + by, "等几秒再体检一次");
  if (!*login.verdict) return row(Hop::login, Mark::ok, "frps 接受了 Token，玩家端口 " + port + " 已开通" + by);
  const ClientProblem& p = **login.verdict;
  switch (p.kind) {
    case ProblemKind::token_refused:
      return row(Hop::login, Mark::fail, "frps 拒绝了 Token" + by, "Token 不对：向服主要正确的 Token，填到设置里");
    case ProblemKind::port_not_allowed:
      return row(Hop::login, Mark::fail, "frps 不允许使用玩家端口 " + port + by, "换一个服主允许的玩家端口");
    case ProblemKind::port_in_use:
    case ProblemKind::proxy_exists:
      return row(Hop::login, Mark::fail, "玩家端口 " + port + " 已被别的隧道占用" + by,
                 "换一个玩家端口，或关掉正在使用它的另一个 frpc");
    case ProblemKind::port_unavailable:
      return row(Hop::login, Mark::fail, "玩家端口 " + port + " 在服务器上不可用" + by,
                 "换一个玩家端口，或请服主看看这个端口是否被服务器上的别的程序占用");
    case ProblemKind::server_unreachable:
      return with_words(
          row(Hop::login, Mark::fail, "frpc 连不上 frps" + by, "检查服务器地址和 frps 端口，或请服主确认 frps 正常"),
          p.text);
    case ProblemKind::unknown:
      break;
  }
  return with_words(row(Hop::login, Mark::fail, "frpc 报告了本程序不认识的问题" + by, "把体检结果发给服主"), p.text);
}

// 5. The world's status through the public port, as a friend's game asks for it.
CheckRow public_port_hop(const AppConfig& config, const CheckupDeps& deps, const WorldFinding& world,
                         const platform::SocketAddress& frps_address) {
  const std::string where = friend_address(config.server, config.remote_port);
  // The address frps answered at, on the players' port.
  const std::optional<platform::SocketAddress> public_address =
      platform::parse_ip_literal(platform::address_text(frps_address), config.remote_port);
  StatusExchange got;
  if (public_address)
    got = deps.exchange(*public_address, config.server, config.remote_port, kPublicHopTimeout / 2);
  else
    got.connect_error = Error{"no such address"};
  using Outcome = StatusExchange::Outcome;
  switch (got.outcome) {
    case Outcome::not_connected: {
      const platform::ConnectFailure failure = platform::connect_failure(*got.connect_error);
      return row(
          Hop::public_port, Mark::fail, "公网端口 " + where + " " + failure_text(failure),
          "frps 上没有开通这个端口：请服主检查防火墙或安全组是否放行了玩家端口 " + std::to_string(config.remote_port));
    }
    case Outcome::silent:
      return row(Hop::public_port, Mark::fail,
                 "公网端口 " + where + " 连上了，但 " + ms_text(kPublicHopTimeout / 2) + " 内没有任何回应",
                 "frpc 转发到的本地端口上没有回应：确认世界仍开放在局域网，然后停止开服再重新开服");
    case Outcome::closed:
      return row(Hop::public_port, Mark::fail, "公网端口 " + where + " 连上后被立刻关闭，没有回应",
                 "frpc 转发到的本地端口上没有世界：确认世界仍开放在局域网，然后停止开服再重新开服");
    case Outcome::not_status:
      return row(
          Hop::public_port, Mark::fail,
          "公网端口 " + where + " 上回应的不是 Minecraft 世界，而是别的服务：" + in_quotes(shown_line(got.first_bytes)),
          "这个端口被别的服务占用了：换一个玩家端口，或请服主检查");
    case Outcome::answered:
      break;
  }
  const StatusAnswer& answer = *got.answer;
  if (!same_world(answer.status, world.status.status)) {
    const nlohmann::ordered_json other = world_json(answer.status);
    return row(Hop::public_port, Mark::fail,
               "公网端口 " + where + " 回应的是另一个世界：" + in_quotes(shown_line(other["motd"].get<std::string>())) +
                   "，版本 " + other["version"].get<std::string>(),
               "隧道转发的不是你现在打开的世界：停止开服再重新开服，让它转发当前世界的端口；如果这个端口是别人的，换一"
               "个玩家端口",
               whole_ms(answer.round_trip));
  }
  return row(Hop::public_port, Mark::ok,
             "公网端口 " + where + " 回应的正是你的世界，往返 " + ms_text(answer.round_trip), "",
             whole_ms(answer.round_trip));
}

// 6. What the friend needs.
CheckRow friend_hop(const AppConfig& config, const WorldFinding& world, const CheckRow& public_row,
                    const std::optional<AccountCheck>& accounts) {
  const std::string where = friend_address(config.server, config.remote_port);
  const std::string version = world_json(world.status.status)["version"].get<std::string>();
  std::string needs = "朋友在多人游戏里添加服务器 " + where + "，游戏版本要是 " + version;
  // The edition and where to type the address are said above; the mods, the accounts and an
  // address only this machine or network can use follow.
  const std::vector<std::string> notes = friend_notes(world.status.status, accounts, config.server);
  for (size_t i = 1; i < notes.size(); ++i) needs += "。" + notes[i];
  if (public_row.mark == Mark::ok) return row(Hop::friend_side, Mark::ok, needs);
  return row(Hop::friend_side, Mark::warn, needs, "点「一键开服」后朋友才能进来");
}

std::string scrubbed(std::string text, const std::string& secret) {
  if (secret.size() < 4) return text;  // a one-letter token would blot out the text itself
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
    text.replace(at, secret.size(), "***");
  return text;
}

}  // namespace

namespace {

// Indexed by the enums' values, in their order.
struct HopNames {
  std::string_view key, title;
};
constexpr std::array<HopNames, 6> kHopNames = {{{"local_world", "本地世界"},
                                                {"server_address", "服务器地址"},
                                                {"frps_port", "frps 端口"},
                                                {"login", "登录"},
                                                {"public_port", "公网端口"},
                                                {"friend_side", "朋友那边"}}};
struct MarkNames {
  std::string_view key, sign;
};
constexpr std::array<MarkNames, 4> kMarkNames = {{{"ok", "✅"}, {"warn", "⚠"}, {"fail", "❌"}, {"skipped", "⚠"}}};

}  // namespace

std::string_view hop_key(Hop hop) { return kHopNames[static_cast<size_t>(hop)].key; }
std::string_view hop_title(Hop hop) { return kHopNames[static_cast<size_t>(hop)].title; }
std::string_view mark_key(Mark mark) { return kMarkNames[static_cast<size_t>(mark)].key; }
std::string_view mark_sign(Mark mark) { return kMarkNames[static_cast<size_t>(mark)].sign; }

nlohmann::ordered_json row_json(const CheckRow& r) {
  nlohmann::ordered_json j;
  j["hop"] = hop_key(r.hop);
  j["title"] = hop_title(r.hop);
  j["mark"] = mark_key(r.mark);
  j["result"] = r.result;
  j["advice"] = r.advice;
  j["ms"] = r.ms ? nlohmann::ordered_json(*r.ms) : nlohmann::ordered_json(nullptr);
  j["sign"] = mark_sign(r.mark);
  j["words"] = r.words;
  return j;
}

nlohmann::ordered_json pending_row_json(Hop hop) {
  nlohmann::ordered_json j = row_json(CheckRow{hop, Mark::skipped, "检查中…", "", std::nullopt, ""});
  j["mark"] = "pending";
  j["sign"] = "…";
  return j;
}

std::string checkup_report_text(const std::vector<CheckRow>& rows) {
  std::string out = "连接体检\n";
  for (size_t i = 0; i < rows.size(); ++i) {
    const CheckRow& r = rows[i];
    out += std::to_string(i + 1) + ". " + std::string(mark_sign(r.mark)) + " " + std::string(hop_title(r.hop)) + "：" +
           r.result + "\n";
    if (!r.words.empty()) out += "   frpc 原话：" + r.words + "\n";
    if (!r.advice.empty()) out += "   建议：" + r.advice + "\n";
  }
  return out;
}

std::string friend_address(const std::string& host, uint16_t port) {
  const bool v6 = host.find(':') != std::string::npos;
  const std::string shown = v6 ? "[" + host + "]" : host;
  if (port == 25565 && !v6) return host;
  return shown + ":" + std::to_string(port);
}

std::optional<WorldFinding> find_world_within(const DiscoverySources& sources, milliseconds timeout) {
  const auto deadline = steady_clock::now() + timeout;
  std::optional<std::pair<uint16_t, StatusAnswer>> answered;
  DiscoverySources bounded = sources;
  // The probe is the status request itself, so the world is asked once; the connection and the
  // reply each get half of what is left at most.
  bounded.probe = [&](uint16_t port, std::chrono::nanoseconds wait) -> std::optional<GameStatus> {
    const auto left = deadline - steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return std::nullopt;
    std::optional<StatusAnswer> answer = query_game_status(platform::loopback_v4(port), "127.0.0.1", port,
                                                           std::min<std::chrono::nanoseconds>(wait, left / 2));
    if (!answer) return std::nullopt;
    answered.emplace(port, *answer);
    return answer->status;
  };
  std::optional<FoundLanPort> found = find_lan_port_with_source(bounded);
  if (!found || !answered || answered->first != found->port) return std::nullopt;
  return WorldFinding{*found, std::move(answered->second)};
}

std::optional<std::vector<platform::SocketAddress>> resolve_within(const std::string& host, uint16_t port,
                                                                   milliseconds timeout) {
  // Shared with the lookup's thread, which may outlast this call.
  struct Lookup {
    std::mutex lock;
    std::condition_variable done;
    std::optional<std::vector<platform::SocketAddress>> addresses;
  };
  auto lookup = std::make_shared<Lookup>();
  try {
    platform::start_detached_thread([lookup, host, port] {
      std::vector<platform::SocketAddress> found = platform::resolve_host(host, port);
      std::lock_guard hold(lookup->lock);
      lookup->addresses = std::move(found);
      lookup->done.notify_all();
    });
  } catch (const std::system_error&) {
    return platform::resolve_host(host, port);  // no thread to spare: wait for the lookup here
  }
  std::unique_lock hold(lookup->lock);
  if (!lookup->done.wait_for(hold, timeout, [&] { return lookup->addresses.has_value(); })) return std::nullopt;
  return lookup->addresses;
}

LoginFinding trial_login(const AppConfig& config, uint16_t lan_port, milliseconds timeout, const TrialDeps& deps) {
  LoginFinding out;
  if (!client_file_usable(client_exe_path())) {
    out.why_none = "还没有下载 frpc，无法试连";
    out.why_none_advice = "点一次「一键开服」，程序会自动下载 frpc，之后就能检查登录";
    return out;
  }
  const std::filesystem::path log = trial_log_path();
  auto not_started = [&](const std::string& why) {
    remove_trial_files();
    out.why_none = "试连的 frpc 没能启动：" + why;
    out.why_none_advice = "把体检结果发给服主";
    return out;
  };
  remove_trial_files();  // a log left by an earlier check-up says nothing of this one
  if (Status s = platform::create_directories(trial_folder()); !s) return not_started(describe_with_code(s.error()));
  // The token is in this file: owner-only, like frpc.toml.
  if (Status s = platform::write_file_replacing(
          trial_config_path(), client_config_text(config, lan_port, platform::path_to_utf8_forward_slashes(log)),
          platform::FileKind::private_data, platform::WhenNoTempFile::fail, platform::Flush::not_needed);
      !s)
    return not_started(describe_with_code(s.error()));
  Result<platform::ChildProcess> client = deps.start();
  if (!client) return not_started(describe_with_code(client.error()));
  out.from = LoginFinding::From::trial;
  const auto deadline = steady_clock::now() + timeout;
  bool config_gone = false;
  std::error_code ignored;
  // The log is read again as soon as its folder changes (frpc writes each line at once); the
  // pause only bounds how late the end of a client that wrote nothing more is seen. Without a
  // watch, the log is looked at every pause.
  Result<platform::FolderWatchHandle> watch = platform::open_folder_watch();
  if (watch && !platform::watch_folders(**watch, {trial_folder()}).empty())
    watch = Error{"the folder cannot be watched"};
  auto pause = [&](milliseconds most) {
    if (watch)
      (void)platform::wait_for_change(**watch, most);
    else
      deps.sleep(std::min(most, kTrialPoll));
  };
  for (;;) {
    // frpc exits by itself after a refused login: its log is read once more after that.
    Result<std::optional<int>> exited = client->try_wait();
    const bool ended = !exited || exited->has_value();
    Result<platform::FileRange> text = platform::read_file_range(log, 0, 64 * 1024);
    // frpc writes its log once it has read its configuration, which it never reads again: the
    // token's file goes at once, so that not even a program killed now leaves it behind.
    if (text && !config_gone) config_gone = std::filesystem::remove(trial_config_path(), ignored) || !ignored;
    if (text) {
      LogVerdict verdict = classify_client_log(text->data);
      if (verdict.last) {
        out.verdict = verdict.last;
        break;
      }
    }
    if (ended || steady_clock::now() >= deadline) break;
    pause(std::min<milliseconds>(kTrialEndSeen, std::chrono::ceil<milliseconds>(deadline - steady_clock::now())));
  }
  // Ending frpc closes its connection to frps, which removes the proxy with it.
  (void)client->terminate();
  (void)client->wait();
  remove_trial_files();
  return out;
}

std::vector<CheckRow> run_checkup(const AppConfig& config, const CheckupDeps& deps,
                                  const std::function<void(const CheckRow&)>& on_row) {
  std::vector<CheckRow> rows;
  auto add = [&](CheckRow r) -> const CheckRow& {
    r.result = scrubbed(std::move(r.result), config.token);
    r.advice = scrubbed(std::move(r.advice), config.token);
    rows.push_back(std::move(r));
    if (on_row) on_row(rows.back());
    return rows.back();
  };
  std::optional<WorldFinding> world;
  const bool world_ok = passed(add(world_hop(deps, world)));

  std::vector<platform::SocketAddress> addresses, reachable;
  const bool address_ok = passed(add(address_hop(config, deps, addresses)));

  bool frps_ok = false;
  if (address_ok)
    frps_ok = passed(add(frps_port_hop(config, deps, addresses, reachable)));
  else
    add(skipped(Hop::frps_port, Hop::server_address));

  bool login_ok = false, tunnel_runs = false;
  if (frps_ok) {
    const LoginFinding login =
        deps.login(world ? std::optional<uint16_t>(world->found.port) : std::nullopt, kLoginHopTimeout);
    // Only a running client leaves something behind the public port: the trial has ended.
    tunnel_runs = login.from == LoginFinding::From::running_client;
    login_ok = add(login_hop(config, login)).mark == Mark::ok;
  } else {
    add(skipped(Hop::login, Hop::frps_port));
  }

  std::optional<CheckRow> public_row;
  if (!login_ok)
    public_row = add(skipped(Hop::public_port, Hop::login));
  else if (!world_ok)
    public_row = add(skipped(Hop::public_port, Hop::local_world));
  else if (!tunnel_runs)
    public_row = add(row(Hop::public_port, Mark::warn, "还没有开服：试连的 frpc 已经结束，公网端口现在没有转发",
                         "点「一键开服」，再体检一次，就能检查朋友能不能从公网端口进来"));
  else
    public_row = add(public_port_hop(config, deps, *world, reachable.front()));

  if (!world_ok)
    add(skipped(Hop::friend_side, Hop::local_world));
  else if (!passed(*public_row))
    add(skipped(Hop::friend_side, Hop::public_port));
  else
    add(friend_hop(config, *world, *public_row, deps.accounts ? std::optional(deps.accounts(*world)) : std::nullopt));
  return rows;
}

}  // namespace qm
