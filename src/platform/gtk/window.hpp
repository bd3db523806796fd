#pragma once
// One top-level window with its web view, and the window operations pages may
// ask for by name. GTK thread only.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>

#include "platform/shell.hpp"

namespace talvane::shell::gtk {

struct Window : shell::Window {
  GtkWidget* widget = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  WebKitUserStyleSheet* hide_cursor = nullptr;
  GdkWindowState state = GdkWindowState(0);
  bool emulated_fullscreen = false;
  GdkRectangle normal_geometry{};
  // The plain-text page saying that another program holds the port is loading
  // or shown: it stays until the watchdog or the local server brings the window back.
  bool notice_pending = false;
  // The address of a load that failed: WebKit's error page for it comes next.
  std::optional<std::string> error_page_uri;
  // Sent home after a page of no origin of ours; not again before one of ours commits.
  bool sent_home = false;
};

void set_fullscreen(Window& window, bool on);
void set_cursor_visible(Window& window, bool visible);

// An operation named as on the bridge ("setFullscreen", "isFullscreen", ...).
Result<Json> apply_window_op(Window& window, const std::string& op, const Json& args);

}  // namespace talvane::shell::gtk
