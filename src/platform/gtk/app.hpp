#pragma once
// The shell's WebKitGTK backend: the application's windows and their hooks
// (app.cpp), and the guards on what a page may do (page_guard.cpp). GTK
// thread only, but for the public operations of shell::App.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <list>
#include <memory>
#include <string>

#include "platform/gtk/window.hpp"
#include "platform/shell.hpp"

namespace talvane::shell::gtk {

// A text a page chose (an address, a dialog's message) as it may go into a log line.
std::string loggable(const char* text, size_t limit = 300);

class GtkApp final : public App {
 public:
  GtkApp(Context context, CommandTable commands);

  // The web context every window shares: storage below the data folder, a
  // memory limit for the page process, no downloads.
  Status init_web_context();
  // The windows created at start.
  Status open_windows() { return open_start_windows(); }

 protected:
  void run_on_ui_impl(const std::function<void()>& work) override;
  void post_to_ui_impl(std::function<void()> work) override;
  shell::Window* find_window_impl(const std::string& label) override;
  std::vector<std::string> window_labels_impl() override;
  Status open_window_impl(const WindowConfig& config, const std::string& url) override;
  Status eval_impl(shell::Window& window, const std::string& script) override;
  Result<std::string> url_impl(shell::Window& window) override;
  Status close_impl(shell::Window& window) override;
  Status reload_impl(shell::Window& window) override;
  bool is_responsive_impl(shell::Window& window) override;
  Status terminate_web_process_impl(shell::Window& window) override;
  Result<std::string> home_url_impl(shell::Window& window) override;
  Result<Json> window_op_impl(shell::Window& window, const std::string& op,
                              const Json& args) override;
  void clear_browsing_data_impl(shell::Window& window, std::function<void(Status)> done) override;
  void emit_impl(const std::string& event, const Json& payload) override;

 private:
  // --- app.cpp ---
  Window* window_of(WebKitWebView* view);
  Window* window_of(WebKitUserContentManager* content);
  // The window's user content: the bridge's two scripts and its message handler.
  WebKitUserContentManager* make_content(const std::string& label);
  // The web view with its settings and its guards.
  Status make_view(Window& window, const WindowConfig& config);
  // The top-level window around the view, as the config asks.
  void make_widget(Window& window, const WindowConfig& config);
  static gboolean on_message(WebKitUserContentManager* content, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer data);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  static void on_destroy(GtkWidget* widget, gpointer data);

  // --- page_guard.cpp ---
  bool is_own_origin(const char* uri) const;
  bool shows_front_end(WebKitWebView* view) const;
  // A view away from the front end's origin (an error page, a foreign address)
  // goes back to the window's home address instead of reloading that.
  void reload_window(Window& window);
  // Connects the guards below to a new view.
  void guard_view(WebKitWebView* view);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data);
  gboolean decide_navigation(WebKitWebView* view, WebKitPolicyDecision* decision,
                             WebKitPolicyDecisionType type);
  gboolean decide_response(WebKitWebView* view, WebKitResponsePolicyDecision* decision);
  bool is_port_notice(WebKitWebView* view, const char* uri);
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer);
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer);
  static gboolean on_query_tooltip(GtkWidget* widget, gint, gint, gboolean, GtkTooltip*, gpointer);
  static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri,
                                 GError* error, gpointer data);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
  void post_home(WebKitWebView* view);
  void refuse_foreign_server(WebKitWebView* view, const std::string& address);
  static void on_web_process_terminated(WebKitWebView* view,
                                        WebKitWebProcessTerminationReason reason, gpointer data);

  CommandTable commands_;
  std::string token_;   // shows that a bridge message comes from the relay
  std::string origin_;  // of the front end
  bool accelerated_;    // web content composited and drawn through the GPU
  WebKitWebContext* web_context_ = nullptr;
  std::list<std::unique_ptr<Window>> windows_;
  bool user_closed_ = false;
};

}  // namespace talvane::shell::gtk
