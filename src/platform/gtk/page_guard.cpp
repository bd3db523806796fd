// What a page in a window may do: where it may navigate, which server it must
// come from, and that it shows no download, dialog or tooltip. A page that is
// not ours, and a page process that died, are replaced by the window's home.
#include <string_view>

#include "platform/crash_report.hpp"
#include "platform/gtk/app.hpp"
#include "platform/gtk/ui_thread.hpp"
#include "support/log.hpp"
#include "support/server_proof.hpp"

namespace talvane::shell::gtk {
namespace {

// True for a response WebKit would save as a file instead of showing it.
bool is_attachment(WebKitURIResponse* response) {
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  char* disposition = nullptr;
  if (!headers || !soup_message_headers_get_content_disposition(headers, &disposition, nullptr))
    return false;
  bool attachment = g_ascii_strcasecmp(disposition, "attachment") == 0;
  g_free(disposition);
  return attachment;
}

const char* dialog_kind(WebKitScriptDialogType type) {
  switch (type) {
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      return "alert";
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      return "confirm";
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      return "prompt";
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      return "beforeunload";
  }
  return "dialog";
}

// Plain text, so that nothing on it runs; it has no origin of ours either.
std::string foreign_server_page(const std::string& origin) {
  return "Egy másik program válaszol a helyi címen (" + origin +
         "), ezért a felület nem tölthető be. A képernyő hamarosan újra próbálkozik.\n\n"
         "Another program is answering on the local address (" +
         origin + "), so the interface cannot be loaded. This screen will try again shortly.\n";
}

}  // namespace

bool GtkApp::is_own_origin(const char* uri) const {
  std::optional<std::string> origin = uri ? origin_of(uri) : std::nullopt;
  return origin && *origin == origin_;
}

bool GtkApp::shows_front_end(WebKitWebView* view) const {
  return is_own_origin(webkit_web_view_get_uri(view));
}

void GtkApp::reload_window(Window& window) {
  if (shows_front_end(window.view))
    webkit_web_view_reload(window.view);
  else
    webkit_web_view_load_uri(window.view, window.home.c_str());
}

void GtkApp::guard_view(WebKitWebView* view) {
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
  // A page's title attributes would become tooltips: windows of their own over
  // the page, and over the overlay alert. None is shown.
  g_signal_connect(view, "query-tooltip", G_CALLBACK(on_query_tooltip), nullptr);
}

// The window never leaves the front end's origin: a navigation of any frame
// to another address (another site, about:blank, data:, blob:) is refused
// before its request is sent; our pages have no frames of other sites. A
// page of that origin is shown only when the host's own server sent it:
// another program holding the port gets no bridge. Nothing is ever saved as
// a download. Every decision is made here, none left to WebKit's default.
gboolean GtkApp::on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<GtkApp*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
      type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
    return self->decide_navigation(view, decision, type);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
    return self->decide_response(view, WEBKIT_RESPONSE_POLICY_DECISION(decision));
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean GtkApp::decide_navigation(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type) {
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    log_line("[MAIN] Refused a new window for " + loggable(uri));
    webkit_policy_decision_ignore(decision);
  } else if (is_own_origin(uri) || is_port_notice(view, uri)) {
    webkit_policy_decision_use(decision);
  } else {
    log_line("[MAIN] Refused a navigation to " + loggable(uri));
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

gboolean GtkApp::decide_response(WebKitWebView* view, WebKitResponsePolicyDecision* decision) {
  WebKitPolicyDecision* base = WEBKIT_POLICY_DECISION(decision);
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
  const char* uri = webkit_uri_response_get_uri(response);
  if (!webkit_response_policy_decision_is_mime_type_supported(decision) ||
      is_attachment(response)) {
    log_line("[MAIN] Refused a download of " + loggable(uri));
    webkit_policy_decision_ignore(base);
    return TRUE;
  }
  if (!webkit_response_policy_decision_is_main_frame_main_resource(decision)) {
    webkit_policy_decision_use(base);
    return TRUE;
  }
  if (!is_own_origin(uri)) {
    log_line("[MAIN] Refused a navigation to " + loggable(uri));
    webkit_policy_decision_ignore(base);
    return TRUE;
  }
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  const char* proof = headers ? soup_message_headers_get_one(headers, kServerProofHeader) : nullptr;
  if (server_proof_matches(context().server_proof, proof)) {
    webkit_policy_decision_use(base);
    return TRUE;
  }
  webkit_policy_decision_ignore(base);
  refuse_foreign_server(view, uri ? uri : "");
  return TRUE;
}

// The notice that another program holds the port is loaded from memory
// (about:blank); only the host's own load of it passes.
bool GtkApp::is_port_notice(WebKitWebView* view, const char* uri) {
  Window* window = window_of(view);
  return window && window->notice_pending && uri && std::string_view(uri) == "about:blank";
}

// Whatever a page or a frame starts as a download is cancelled before a
// byte is written; the front end saves its exports through the bridge.
void GtkApp::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  log_line("[MAIN] Refused a download of " +
           loggable(request ? webkit_uri_request_get_uri(request) : nullptr));
  // Should WebKit still ask where to save it, there is nowhere.
  g_signal_connect(download, "decide-destination",
                   G_CALLBACK(+[](WebKitDownload* refused, gchar*, gpointer) -> gboolean {
                     webkit_download_cancel(refused);
                     return TRUE;
                   }),
                   nullptr);
  webkit_download_cancel(download);
}

// A dialog over the page would hide the overlay alert and block the page's
// script until someone answers it, so none is shown: each is answered as
// dismissed at once (a confirm is false, a prompt null). A page asking
// before it unloads is let go: it may not keep the host from reloading it.
gboolean GtkApp::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM)
    webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
  if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
    webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
  log_line(std::string("[MAIN] Dismissed a page's ") + dialog_kind(type) + ": " +
           loggable(webkit_script_dialog_get_message(dialog), 200));
  return TRUE;
}

// Stops the emission before the web view's own handler, which would show it.
gboolean GtkApp::on_query_tooltip(GtkWidget* widget, gint, gint, gboolean, GtkTooltip*, gpointer) {
  g_signal_stop_emission_by_name(widget, "query-tooltip");
  return FALSE;
}

// WebKit shows its error page for a failed load, under the failed address;
// that page is not one of ours. Cancelled and refused loads show none.
gboolean GtkApp::on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri,
                                GError* error, gpointer data) {
  bool no_page = g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                 g_error_matches(error, WEBKIT_POLICY_ERROR,
                                 WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
                 g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD);
  Window* window = static_cast<GtkApp*>(data)->window_of(view);
  if (window && !no_page) window->error_page_uri = failing_uri ? failing_uri : "";
  return FALSE;
}

// Whatever got committed without being a page of ours (about:blank, an error
// page) is replaced by the window's home page at once, not after the
// watchdog's threshold; the port notice stays. Once sent home, a window is
// not sent again until a page of ours commits, so a home that fails to load
// cannot make a loop: the watchdog retries it.
void GtkApp::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* self = static_cast<GtkApp*>(data);
  Window* window = self->window_of(view);
  if (!window) return;
  const char* uri = webkit_web_view_get_uri(view);
  std::string address = uri ? uri : "";
  std::optional<std::string> failed = std::exchange(window->error_page_uri, std::nullopt);
  bool error_page = failed && *failed == address;
  if (self->is_own_origin(uri) && !error_page) {
    window->notice_pending = false;
    window->sent_home = false;
    return;
  }
  if (window->notice_pending && address == "about:blank") return;
  if (window->sent_home || !self->is_own_origin(window->home.c_str())) {
    log_line("[MAIN] The window shows " + loggable(uri) +
             ", not a page of the interface; the watchdog will reload it.");
    return;
  }
  window->sent_home = true;
  log_line("[MAIN] The window showed " + loggable(uri) +
           ", not a page of the interface; loading its home page.");
  self->post_home(view);
}

// Carried out after the signal, outside WebKit's load notification.
void GtkApp::post_home(WebKitWebView* view) {
  post_to_ui([this, view] {
    if (Window* window = window_of(view)) webkit_web_view_load_uri(view, window->home.c_str());
  });
}

// Shows a plain error page instead; the watchdog's reload tries the front
// end's address again later.
void GtkApp::refuse_foreign_server(WebKitWebView* view, const std::string& address) {
  std::string message = "[MAIN] Refused the page at " + loggable(address.c_str()) +
                        ": another program answers on the local port (no valid " +
                        kServerProofHeader + ")";
  log_line(message);
  if (context().report_error) context().report_error(message);
  post_to_ui([this, view] {
    Window* window = window_of(view);
    if (!window) return;
    window->notice_pending = true;
    std::string text = foreign_server_page(origin_);
    GBytes* bytes = g_bytes_new(text.data(), text.size());
    webkit_web_view_load_bytes(view, bytes, "text/plain", "utf-8", nullptr);
    g_bytes_unref(bytes);
  });
}

// A crashed or over-limit page process leaves the last frame on screen for
// ever; a fresh one is started at once. Terminations we asked for are left to
// the watchdog, which reloads after them itself.
void GtkApp::on_web_process_terminated(WebKitWebView* view,
                                       WebKitWebProcessTerminationReason reason, gpointer data) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  auto* self = static_cast<GtkApp*>(data);
  Window* window = self->window_of(view);
  if (!window) return;
  std::string message = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                            ? "[MAIN] The page process exceeded its memory limit; reloading."
                            : "[MAIN] The page process crashed; reloading.";
  log_line(message);
  crash_capture_message(message, CrashLevel::error);
  self->reload_window(*window);
}

}  // namespace talvane::shell::gtk
