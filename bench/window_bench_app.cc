// The program itself (start-up, the window, the page, the supervisor) with one addition for
// measuring: it prints "first-status" when the page's first `status` call has been answered and
// "tunnel-up" at the first published status whose tunnel is up. With QM_BENCH_HOST=1 it switches
// hosting on right after the first status, as the main button would.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>

#include "startup.h"
#include "window_shell.h"

namespace {

class MeasuringShell : public qm::WindowShell {
 public:
  MeasuringShell() : WindowShell(false) {}
  void set_command_handler(CommandHandler handler) override {
    WindowShell::set_command_handler(
        {[this, run = handler.run](std::string_view name, const nlohmann::ordered_json& args) {
           auto answer = run(name, args);
           if (name == "status" && !first_status_) {
             first_status_ = true;
             std::printf("first-status\n");
             std::fflush(stdout);
             if (std::getenv("QM_BENCH_HOST")) (void)run("set_enabled", {{"on", true}});
           }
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
  bool first_status_ = false;
  std::atomic<bool> tunnel_up_{false};
};

}  // namespace

int main() {
  auto* shell = new MeasuringShell();
  std::_Exit(qm::run(*shell));
}
