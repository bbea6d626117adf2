#include "shells/window/window_shell.h"

#include <nlohmann/json.hpp>

#include "shells/shared/bridge.h"

namespace qm {
namespace {

// The window's transport: a message goes to the view's script message handler, whose answer
// is the envelope's text; the text to copy goes the same way, to the window's clipboard. Events
// come in as calls of __emit (WindowShell::emit).
constexpr const char* kWindowTransport = R"JS(function (emit) {
    function post(message) {
      return window.webkit.messageHandlers.quillmarsh.postMessage(JSON.stringify(message)).then(JSON.parse);
    }
    return { post: post, copy: function (text) { post({ kind: 'copy', text: text }); } };
  })JS";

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

int WindowShell::run() {
  WindowOptions options;
  options.title = "quillmarsh 我的世界 · 一键开服";
  options.width = 420;
  options.height = 620;
  options.resizable = false;
  // The set-up script carries the page's first look: the page renders it before any call of
  // its own is answered.
  options.bridge_script =
      bridge_script(kWindowTransport, first_look_ ? first_look_value(first_look_(), std::nullopt) : "null");
  options.page_html = std::string(embedded_page());
  options.automation = automation_;
  window_ = WebWindow::create(options);
  runner_ = std::make_unique<CommandRunner>(handler_);
  // The message is read here, on the main thread (it is bounded, and reading it is quick); a
  // command runs on a worker, and every answer comes back through dispatch.
  window_->on_message([this](std::string_view text, WebWindow::Reply reply) {
    answer_bridge_message(
        text, *runner_, [this](const std::string& copied) { window_->copy_text(copied); },
        [this, reply = std::move(reply)](std::string envelope) {
          window_->dispatch([reply, envelope = std::move(envelope)] { reply(envelope); });
        });
  });
  window_->show_page();
  open_front_door();
  setup_(*this);
  shown_ = true;
  if (ended_) return 0;  // asked to end before the window was there to close
  return window_->run();
}

void WindowShell::end() {
  ended_ = true;
  if (shown_) window_->dispatch([this] { window_->close(); });
}

void WindowShell::run_script(std::string script) {
  window_->dispatch([this, script = std::move(script)] { window_->evaluate(script); });
}

void WindowShell::emit(std::string_view event, std::string_view payload_json) {
  if (!window_) return;
  std::string script = "window.__quillmarsh && window.__quillmarsh.__emit(" + nlohmann::json(event).dump() + ", " +
                       std::string(payload_json) + ");";
  window_->dispatch([this, script = std::move(script)] { window_->evaluate(script); });
}

}  // namespace qm
