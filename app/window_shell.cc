#include "window_shell.h"

#include <nlohmann/json.hpp>
#include <set>

#include "bridge.h"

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
      // Always a promise: a message that cannot even be posted is a refused call too.
      invoke: function (command, args) {
        return new Promise(function (resolve) {
          resolve(post({ kind: 'invoke', command: String(command), args: args || {} }));
        }).then(function (text) {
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

// Commands that change the settings or the switch: one at a time, in the order they came.
const std::set<std::string, std::less<>> kOrderedCommands = {"save_config", "set_enabled"};

}  // namespace

WindowShell::WindowShell(bool automation, InstanceLock* lock) : automation_(automation), lock_(lock) {}

void WindowShell::open_front_door() {
  if (!lock_) return;
  // Without a door the window still works: a second start then says it could not reach it.
  Result<std::string> secret = make_run_secret();
  if (!secret) return;
  LoopbackRoutes routes;
  routes.posts[kFrontPath] = [this](std::string_view) {
    window_->dispatch([this] { window_->present(); });
    return HttpReply{200, "application/json", "null"};
  };
  Result<std::unique_ptr<LoopbackServer>> door = LoopbackServer::start(std::move(routes), *secret);
  if (!door) return;
  door_ = std::move(*door);
  (void)lock_->publish(RunningCopy{"window", door_->port(), *secret, ""});
}

std::string WindowShell::answer_message(const CommandHandler& handler, std::string_view message_json,
                                        const std::function<void(const std::string&)>& copy_text) {
  BridgeMessage message = read_bridge_message(message_json);
  switch (message.kind) {
    case BridgeMessage::Kind::copy:
      copy_text(message.text);
      return bridge_answer(std::string("null"));
    case BridgeMessage::Kind::invoke:
      return bridge_answer(handler(message.command, message.args_json));
    case BridgeMessage::Kind::refused:
      break;
  }
  return bridge_answer(Error{message.text});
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
  runner_ = std::make_unique<CommandRunner>(handler_, kOrderedCommands);
  // The message is read here, on the main thread (it is bounded, and reading it is quick); a
  // command runs on a worker and its answer comes back through dispatch.
  window_->on_message([this](std::string_view text, WebWindow::Reply reply) {
    BridgeMessage message = read_bridge_message(text);
    switch (message.kind) {
      case BridgeMessage::Kind::copy:
        window_->copy_text(message.text);
        return reply(bridge_answer(std::string("null")));
      case BridgeMessage::Kind::refused:
        return reply(bridge_answer(Error{message.text}));
      case BridgeMessage::Kind::invoke:
        break;
    }
    runner_->submit(std::move(message.command), std::move(message.args_json),
                    [this, reply = std::move(reply)](Result<std::string> answer) {
                      window_->dispatch([reply, envelope = bridge_answer(answer)] { reply(envelope); });
                    });
  });
  window_->show_page();
  open_front_door();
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
