// The floor any web-view program here stands on: a bare GTK 3 window with a WebKitGTK view
// showing a static page of the same size as the control page, from a scheme of its own. It
// prints "first-status" once the page has been painted (the frame after the one that draws it),
// as the program does once its first status has been painted.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace qm {
std::string_view embedded_page();
}

namespace {

std::string static_page() {
  std::string page(qm::embedded_page());
  size_t open = page.find("<script>"), close = page.find("</script>");
  // Told once the page has been painted: the frame after the one that draws it.
  std::string signal =
      "<script>requestAnimationFrame(() => requestAnimationFrame(() => "
      "window.webkit.messageHandlers.bench.postMessage('ready')));</script>";
  page = page.substr(0, open) + signal + page.substr(close + 9);
  if (page.size() < qm::embedded_page().size())  // the same size: pad with a comment
    page.insert(page.find("</body>"), "<!--" + std::string(qm::embedded_page().size() - page.size() - 7, '-') + ">");
  return page;
}

std::string g_page;

void serve(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream =
      g_memory_input_stream_new_from_data(g_page.data(), static_cast<gssize>(g_page.size()), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_page.size()), "text/html");
  g_object_unref(stream);
}

}  // namespace

int main() {
  gtk_init(nullptr, nullptr);
  g_page = static_page();
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "bench");
  g_signal_connect(content, "script-message-received::bench",
                   G_CALLBACK(+[](WebKitUserContentManager*, gpointer, gpointer) {
                     std::printf("first-status\n");
                     std::fflush(stdout);
                   }),
                   nullptr);
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 420, 620);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://page/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
