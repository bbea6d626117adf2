// The program itself (start-up, the window, the page, the supervisor) with one addition for
// measuring: it prints "first-status" once the page's first status has been painted (the frame
// after the one the page marks "first-status-frame" when it draws the status: that one has
// reached the screen) and "tunnel-up" at the first published status whose tunnel is up. With
// QM_BENCH_HOST=1 it switches hosting on right after the first status, as the main button would.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>

#include "app/startup.h"
#include "shells/window/window_shell.h"

namespace {

class MeasuringShell : public qm::WindowShell {
 public:
  MeasuringShell() : WindowShell(false) {}
  void set_command_handler(CommandHandler handler) override {
    WindowShell::set_command_handler(
        {[this, run = handler.run](std::string_view name,
                                   const nlohmann::ordered_json& args) -> qm::Result<nlohmann::ordered_json> {
           if (name == "bench_painted") {
             std::printf("first-status\n");
             std::fflush(stdout);
             if (std::getenv("QM_BENCH_HOST")) (void)run("set_enabled", {{"on", true}});
             return nlohmann::ordered_json(nullptr);
           }
           auto answer = run(name, args);
           if (name == "status" && !first_status_.exchange(true)) run_script(kTellPainted);
           return answer;
         },
         handler.ordered});
  }
  void emit(std::string_view event, std::string_view payload) override {
    if (!tunnel_up_ && payload.find("\"tunnel_up\":true") != std::string_view::npos) {
      tunnel_up_ = true;
      std::printf("tunnel-up\n");
      std::fflush(stdout);
    }
    WindowShell::emit(event, payload);
  }

 private:
  // Waits for the frame that draws the first status, then for the next one.
  static constexpr const char* kTellPainted = R"JS((function wait() {
  if (performance.getEntriesByName('first-status-frame').length === 0) return requestAnimationFrame(wait);
  requestAnimationFrame(() => window.__quillmarsh.invoke('bench_painted', {}));
})();)JS";
  std::atomic<bool> first_status_{false};
  std::atomic<bool> tunnel_up_{false};
};

}  // namespace

int main() {
  auto* shell = new MeasuringShell();
  std::_Exit(qm::run(*shell));
}
