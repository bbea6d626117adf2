#include "app/commands.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "mc-core/checkup.h"
#include "app/checkup_deps.h"
#include "mc-core/config.h"
#include "mc-core/detect.h"
#include "app/status.h"
#include "app/timing_marks.h"
#include "mc-core/tunnel.h"
#include "mc-core/base/unicode.h"

namespace qm {
namespace {

// Ordered, so that answers keep their keys in the order the page expects.
using json = nlohmann::ordered_json;

Error bridge_error(std::string_view command, std::string_view argument, const std::string& reason) {
  return Error{"命令 `" + std::string(command) + "` 的参数 `" + std::string(argument) + "` 无效：" + reason};
}

Result<const json*> argument(std::string_view command, const json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end()) return Error{"命令 `" + std::string(command) + "` 缺少参数 `" + name + "`"};
  return &*it;
}

// The JSON type of a value as the player reads it.
std::string json_kind(const json& value) {
  if (value.is_string()) return "字符串";
  if (value.is_number()) return "数字";
  if (value.is_object()) return "对象";
  if (value.is_array()) return "数组";
  return "";  // null is named by its text alone
}

// The settings as the page sees them: the token never goes to a page (whatever serves it, and
// whatever keeps it: a browser's history, a saved copy), only whether one is set, in its place.
json get_config(AppState& state) {
  const AppConfig c = copy_config(state);
  return {{"server", c.server},
          {"server_port", c.server_port},
          {"token_set", !trim_white_space(c.token).empty()},
          {"remote_port", c.remote_port},
          {"site", c.site},
          {"frpc_url", c.frpc_url}};
}

// The page sets the server, its port, the token and the players' port. What is downloaded and
// run (the operator's site and the client's address) stays as the settings file has it: were
// the page's secret ever known to someone else, they still could not choose the program that
// runs as the player. Given as they are, or left out, those two are kept; so is the token when
// none is given (the page sends one only when the player typed a new one).
Result<json> save_config(AppState& state, const json& cfg_arg) {
  const AppConfig current = copy_config(state);
  json cfg = cfg_arg;
  if (cfg.is_object()) {
    if (!cfg.contains("site")) cfg["site"] = current.site;
    if (!cfg.contains("frpc_url")) cfg["frpc_url"] = current.frpc_url;
    if (!cfg.contains("token")) cfg["token"] = current.token;
  }
  Result<AppConfig> decoded = decode_config_value(cfg);
  if (!decoded) return bridge_error("save_config", "cfg", decoded.error().message);
  std::filesystem::path path = copy_config_path(state);
  if (decoded->site != current.site || decoded->frpc_url != current.frpc_url)
    return Error{"运营方网站（site）和 frpc 的下载地址（frpc_url）不能在控制页里修改，只能写在设置文件 " +
                 path.string() + " 里"};
  // The page's own check: a port of 0 would leave frps to pick one, or run nothing at all.
  if (decoded->server_port == 0) return Error{"frps 端口必须是 1 到 65535 之间的整数"};
  if (decoded->remote_port == 0) return Error{"玩家端口必须是 1 到 65535 之间的整数"};
  replace_config(state, *decoded);  // the new settings hold from now on, even if the write fails
  std::optional<SettingsNotice> notice = copy_notice(state);
  Status written = notice && notice->keep_as ? write_config_keeping_old(*decoded, path, *notice->keep_as)
                                             : write_config(*decoded, path);
  if (!written) return Error{describe_with_code(written.error())};
  set_notice(state, std::nullopt);
  return json(nullptr);
}

json status(AppState& state) { return status_json(compute_status(state, "")); }

Result<json> set_enabled(AppState& state, const json& on_arg) {
  if (!on_arg.is_boolean())
    return bridge_error("set_enabled", "on", "应是 true 或 false，而不是" + json_kind(on_arg) + " " + on_arg.dump());
  const bool on = on_arg.get<bool>();
  AppConfig config = copy_config(state);
  if (on) {
    if (trim_white_space(config.token).empty()) return Error{"请先在设置里填写 Token"};
    // Before anything is fetched or started.
    std::error_code ec;
    if (std::optional<std::string> refusal = data_folder_refusal(std::filesystem::absolute(data_dir(), ec)))
      return Error{*refusal};
    switch_hosting_on(state);  // wakes the supervisor
    return json(nullptr);
  }
  switch_hosting_off(state);  // the client ends and the port is cleared in the same step
  return json(nullptr);
}

json detect_port() {
  std::optional<uint16_t> port = find_lan_port();
  return port ? json(*port) : json(nullptr);
}

// One check-up at a time: two would run two trial clients against each other. Each row goes
// once, as its event, numbered by its place; the answer tells how many were sent and what they
// come to, so a page whose events travel apart from its answers waits for the rows it lacks.
Result<json> checkup(AppState& state, EventSink* events) {
  static std::mutex running;
  std::unique_lock one(running, std::try_to_lock);
  if (!one.owns_lock()) return Error{"体检已经在进行中"};
  auto send = [events](json row) {
    if (events) events->emit("checkup", row.dump(-1, ' ', false, json::error_handler_t::replace));
  };
  for (Hop hop : kHops) send(pending_row_json(hop));
  int sent = 0;
  std::vector<CheckRow> rows = run_checkup(copy_config(state), system_checkup_deps(state), [&](const CheckRow& r) {
    json row = row_json(r);
    row["n"] = ++sent;
    send(std::move(row));
  });
  json answer;
  answer["count"] = rows.size();
  auto failed = std::find_if(rows.begin(), rows.end(), [](const CheckRow& r) { return r.mark == Mark::fail; });
  answer["stuck"] = failed != rows.end() ? json(hop_title(failed->hop)) : json(nullptr);
  answer["report"] = checkup_report_text(rows);
  return answer;
}

}  // namespace

FirstLook first_look(AppState& state) {
  return {get_config(state).dump(-1, ' ', false, json::error_handler_t::replace),
          encode_status(status_at_a_glance(state))};
}

const std::set<std::string, std::less<>> kOrderedCommands = {"save_config", "set_enabled"};

namespace {

Result<json> run_command(AppState& state, std::string_view name, const json& args, EventSink* events) {
  if (!args.is_object()) return Error{"命令 `" + std::string(name) + "` 的参数不是 JSON 对象"};
  if (name == "get_config") return get_config(state);
  if (name == "status") return status(state);
  if (name == "detect_port_cmd") return detect_port();
  if (name == "checkup") return checkup(state, events);
  if (name == "guide") return json{{"text", std::string(embedded_guide())}};
  if (name == "save_config") {
    auto cfg = argument(name, args, "cfg");
    if (!cfg) return cfg.error();
    return save_config(state, **cfg);
  }
  if (name == "set_enabled") {
    auto on = argument(name, args, "on");
    if (!on) return on.error();
    return set_enabled(state, **on);
  }
  return Error{"没有名为 `" + std::string(name) + "` 的命令"};
}

}  // namespace

Result<json> dispatch_command(AppState& state, std::string_view name, const json& args, EventSink* events) {
  timing_mark(name, " begins");
  Result<json> answer = run_command(state, name, args, events);
  timing_mark(name, " answered");
  return answer;
}

}  // namespace qm
