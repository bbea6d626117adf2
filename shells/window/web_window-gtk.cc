// The window on GTK 3 with WebKitGTK 4.1.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <memory>

#include "shells/window/web_window.h"

namespace qm {
namespace {

constexpr const char* kScheme = "quillmarsh";
constexpr const char* kPageUri = "quillmarsh://app/index.html";
constexpr const char* kAppPrefix = "quillmarsh://app/";

bool is_app_uri(const char* uri) {
  return uri != nullptr && std::strncmp(uri, kAppPrefix, std::strlen(kAppPrefix)) == 0;
}

// GTK owns the widgets, and its callbacks are static functions that get this object as user data,
// so it must outlive the view. Closing the window destroys the widgets while this object lives on;
// the methods that may run after that test *alive_ before they touch window_ or view_.
class GtkWebWindow : public WebWindow {
 public:
  explicit GtkWebWindow(const WindowOptions& options) : page_(options.page_html) {
    // The desktop matches the window to quillmarsh-mc.desktop and its icon by these names.
    g_set_prgname("quillmarsh-mc");
    g_set_application_name("quillmarsh MC");
    // gtk_init ends the whole program when no display can be opened, so a display must be known to
    // be there before a window is created.
    gtk_init(nullptr, nullptr);
    // No browser data is kept on disk: the page is compiled in and needs none.
    context_ = webkit_web_context_new_ephemeral();
    // Registered before the view exists, so that the first load of kPageUri already finds serve.
    webkit_web_context_register_uri_scheme(context_, kScheme, &GtkWebWindow::serve, this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context_), kScheme);
    if (options.automation) {
      webkit_web_context_set_automation_allowed(context_, TRUE);
      g_signal_connect(context_, "automation-started", G_CALLBACK(&GtkWebWindow::automation_started), this);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Only the top frame gets the bridge; a frame inside the page would find none.
    WebKitUserScript* bridge =
        webkit_user_script_new(options.bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
    // The handler's name is also the detail of the signal connected below and the name the page's
    // script uses under window.webkit.messageHandlers. All three must stay the same, or messages
    // arrive nowhere.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kScheme, nullptr);
    g_signal_connect(content, "script-message-with-reply-received::quillmarsh",
                     G_CALLBACK(&GtkWebWindow::message_received), this);

    // These properties can be set only while the view is constructed, hence g_object_new with the
    // context and the content manager made ready beforehand.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content,
                                         "is-controlled-by-automation", options.automation ? TRUE : FALSE, nullptr));
    // The view holds its own reference by now.
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // The page is small and nearly still: painting it in software costs little everywhere,
    // while compositing it with OpenGL costs well over a core wherever GL itself runs in
    // software (no GPU, a virtual machine) as soon as the light pulses.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkWebWindow::decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(&GtkWebWindow::refuse_new_view), this);
    // The view's own menu offers "Reload", which would lose fields being edited; a text field's
    // copy and paste stay with the keyboard's shortcuts.
    g_signal_connect(view_, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                    gpointer) -> gboolean { return TRUE; }),
                     nullptr);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(window_, "main");
    gtk_window_set_title(GTK_WINDOW(window_), options.title.c_str());
    gtk_window_set_icon_name(GTK_WINDOW(window_), "quillmarsh-mc");
    gtk_window_set_default_size(GTK_WINDOW(window_), options.width, options.height);
    // GTK 3 sizes a window that cannot be resized by what its content asks for, not by its default
    // size, so the view itself must ask for, say, 420 by 620.
    gtk_widget_set_size_request(GTK_WIDGET(view_), options.width, options.height);
    gtk_window_set_resizable(GTK_WINDOW(window_), options.resizable ? TRUE : FALSE);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    // The flag falls before the loop is told to quit, so a task still queued finds it false. The
    // handler gets a plain pointer to the flag, which alive_ keeps valid.
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer alive) {
                       *static_cast<bool*>(alive) = false;
                       gtk_main_quit();
                     }),
                     alive_.get());
    // A request to close the view (WebDriver's Close Window) closes the window, ending the program.
    g_signal_connect_swapped(view_, "close", G_CALLBACK(gtk_widget_destroy), window_);
  }

  // Until a handler is set, message_received refuses what the page sends, so set it before
  // show_page.
  void on_message(MessageHandler handler) override { handler_ = std::move(handler); }

  void show_page() override {
    webkit_web_view_load_uri(view_, kPageUri);
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
  }

  void evaluate(const std::string& script) override {
    if (!*alive_) return;
    // With no callback given, the script's result and its errors are dropped; -1 means the text
    // ends at its null byte.
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  void dispatch(std::function<void()> task) override {
    // The flag is read and cleared on the main thread only; other threads just copy its owner.
    struct Pending {
      std::shared_ptr<bool> alive;
      std::function<void()> task;
    };
    // Ownership passes to GLib: the last function given to g_idle_add_full deletes the task after
    // its one run, or when its source is removed without running.
    auto* owned = new Pending{alive_, std::move(task)};
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* pending = static_cast<Pending*>(data);
          // Tested when the task runs, not when it is queued, since the window may close in
          // between.
          if (*pending->alive) pending->task();
          return G_SOURCE_REMOVE;
        },
        owned, [](gpointer data) { delete static_cast<Pending*>(data); });
  }

  void close() override {
    // Destroying runs the "destroy" handler at once, so a second close finds the flag false and
    // does nothing.
    if (*alive_) gtk_widget_destroy(window_);
  }

  void present() override {
    if (*alive_) gtk_window_present(GTK_WINDOW(window_));
  }

  void copy_text(const std::string& text) override {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), -1);
  }

  int run() override {
    gtk_main();
    return 0;
  }

 private:
  static void serve(WebKitURISchemeRequest* request, gpointer self_ptr) {
    auto* self = static_cast<GtkWebWindow*>(self_ptr);
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (path == nullptr || std::strcmp(path, "/index.html") != 0) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // The stream reads page_ in place, without a copy or a function to free it, so page_ must stay
    // unchanged while a response is being read.
    GInputStream* stream =
        g_memory_input_stream_new_from_data(self->page_.data(), static_cast<gssize>(self->page_.size()), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(self->page_.size()));
    webkit_uri_scheme_response_set_content_type(response, "text/html; charset=utf-8");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  // Commands are reachable from the program's own page only.
  static gboolean message_received(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                   gpointer self_ptr) {
    auto* self = static_cast<GtkWebWindow*>(self_ptr);
    JSCContext* js = jsc_value_get_context(value);
    // The address is checked for each message, as the view outlives any one page. Returning TRUE
    // after a refusal tells WebKit that the reply has been dealt with.
    if (!*self->alive_ || !is_app_uri(webkit_web_view_get_uri(self->view_)) || !self->handler_ ||
        !jsc_value_is_string(value)) {
      webkit_script_message_reply_return_error_message(reply, "refused");
      return TRUE;
    }
    char* text = jsc_value_to_string(value);
    std::string message(text);
    g_free(text);
    // The handler may answer long after this function returns, so the reply and its script context
    // are kept by a reference each. The callback below releases both, which is why it must be
    // called exactly once: a second call would release them twice, and no call would leak them and
    // leave the page waiting.
    webkit_script_message_reply_ref(reply);
    g_object_ref(js);
    self->handler_(message, [reply, js](std::string json) {
      // The JSON goes back as a plain string; the page's side parses it.
      JSCValue* answer = jsc_value_new_string(js, json.c_str());
      webkit_script_message_reply_return_value(reply, answer);
      g_object_unref(answer);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
    return TRUE;
  }

  // The view only ever shows the program's page: every other navigation and every new window
  // is refused.
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // The first load from show_page passes through here too, so kPageUri must keep beginning
      // with kAppPrefix.
      if (is_app_uri(uri))
        webkit_policy_decision_use(decision);
      else
        webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // Other decisions, such as those on a response, are left to WebKit's default.
    return FALSE;
  }

  // Returning null makes no view, so a script's window.open gets nothing back.
  static GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self_ptr) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "quillmarsh MC");
    webkit_application_info_set_version(info, 0, 1, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                       return static_cast<GtkWebWindow*>(self)->view_;
                     }),
                     self_ptr);
  }

  // Kept here for the object's whole life, as serve's streams point into it.
  std::string page_;
  // False from the moment the window is destroyed: the view is gone with it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  WebKitWebContext* context_ = nullptr;
  // Not owned: the view is a child of window_ and is destroyed with it, which leaves both pointers
  // stale.
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  MessageHandler handler_;
};

}  // namespace

std::unique_ptr<WebWindow> WebWindow::create(const WindowOptions& options) {
  return std::make_unique<GtkWebWindow>(options);
}

}  // namespace qm
