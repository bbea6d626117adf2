#include "window_shell.h"

#include <nlohmann/json.hpp>

namespace qm {
namespace {

// The page's view of the program: invoke a command, listen to an event, copy a text. Frozen and
// not writable, so the page cannot replace it.
constexpr const char* kBridgeScript = R"JS(
(function () {
  if (window.__quillmarsh) return;
  var listeners = {};
  function post(message) {
    return window.webkit.messageHandlers.quillmarsh.postMessage(JSON.stringify(message));
  }
  Object.defineProperty(window, '__quillmarsh', {
    value: Object.freeze({
      invoke: function (command, args) {
        return post({ kind: 'invoke', command: String(command), args: args || {} }).then(function (text) {
          var answer = JSON.parse(text);
          if (answer.ok) return answer.value;
          throw answer.error;
        });
      },
      listen: function (event, callback) {
        (listeners[event] = listeners[event] || []).push(callback);
      },
      copy: function (text) { post({ kind: 'copy', text: String(text) }); },
      __emit: function (event, payload) {
        (listeners[event] || []).forEach(function (callback) {
          try { callback(payload); } catch (e) {}
        });
      }
    })
  });
})();
)JS";

std::string envelope_ok(const std::string& value_json) { return "{\"ok\":true,\"value\":" + value_json + "}"; }
std::string envelope_error(const std::string& text) {
  return nlohmann::json({{"ok", false}, {"error", text}}).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

WindowShell::WindowShell(bool automation) : automation_(automation) {}

std::string WindowShell::answer_message(const CommandHandler& handler, std::string_view message_json,
                                        const std::function<void(const std::string&)>& copy_text) {
  nlohmann::json message = nlohmann::json::parse(message_json, nullptr, false);
  if (!message.is_object()) return envelope_error("the bridge message is not a JSON object");
  std::string kind = message.contains("kind") && message["kind"].is_string() ? message["kind"].get<std::string>() : "";
  if (kind == "copy" && message.contains("text") && message["text"].is_string()) {
    copy_text(message["text"].get<std::string>());
    return envelope_ok("null");
  }
  if (kind != "invoke" || !message.contains("command") || !message["command"].is_string())
    return envelope_error("the bridge message names no command");
  const nlohmann::json& args = message.contains("args") ? message["args"] : nlohmann::json::object();
  Result<std::string> answer = handler(message["command"].get<std::string>(), args.dump());
  return answer ? envelope_ok(*answer) : envelope_error(answer.error().message);
}

int WindowShell::run() {
  WindowOptions options;
  options.title = "quillmarsh 我的世界 · 一键开服";
  options.width = 420;
  options.height = 620;
  options.resizable = false;
  options.bridge_script = kBridgeScript;
  options.page_html = std::string(embedded_page());
  options.automation = automation_;
  window_ = WebWindow::create(options);
  // Commands run to their end on the main thread, inside the handling of the call.
  window_->on_message([this](std::string_view message, WebWindow::Reply reply) {
    reply(answer_message(handler_, message, [this](const std::string& text) { window_->copy_text(text); }));
  });
  window_->show_page();
  setup_(*this);
  return window_->run();
}

void WindowShell::emit(std::string_view event, std::string_view payload_json) {
  if (!window_) return;
  std::string script = "window.__quillmarsh && window.__quillmarsh.__emit(" + nlohmann::json(event).dump() + ", " +
                       std::string(payload_json) + ");";
  window_->dispatch([this, script = std::move(script)] { window_->evaluate(script); });
}

}  // namespace qm
