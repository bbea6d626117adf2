// The GTK window itself, in this process under Xvfb: what is dispatched to it after it is gone.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "shells/window/web_window.h"

namespace qm {
namespace {

// A command that answers after the window closed must not touch the view: its task is
// dropped. The main loop is run on after the window is gone, so a task that was not dropped
// would run (and, here, script a destroyed view).
TEST(GtkWindow, TasksDueAfterTheWindowIsGoneNeverRun) {
  WindowOptions options;
  options.title = "test";
  options.width = 200;
  options.height = 100;
  options.page_html = "<!doctype html><title>test</title>";
  std::unique_ptr<WebWindow> window = WebWindow::create(options);
  window->show_page();

  std::atomic<int> before{0}, after{0};
  std::thread late;
  window->dispatch([&] {
    ++before;
    window->evaluate("1");
    window->dispatch([&] {
      ++after;
      window->evaluate("document.title = 'late'");
    });  // queued, not yet run
    window->close();
    // A worker that finishes after the close.
    late = std::thread([&] {
      window->dispatch([&] {
        ++after;
        window->evaluate("2");
      });
    });
  });
  EXPECT_EQ(window->run(), 0);
  late.join();
  for (int spins = 0; spins < 100 && g_main_context_iteration(nullptr, FALSE);) ++spins;
  window->evaluate("3");  // called straight, after the close: nothing happens
  EXPECT_EQ(before.load(), 1);
  EXPECT_EQ(after.load(), 0);
}

}  // namespace
}  // namespace qm
