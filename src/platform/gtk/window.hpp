#pragma once
// One top-level window with its web view, and the window operations pages may
// ask for by name. GTK thread only.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "platform/shell.hpp"

namespace talvane::shell::gtk {

struct Window {
  std::string label;
  std::string home;  // the address it was opened with; reloads return to it
  GtkWidget* widget = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  WebKitUserStyleSheet* hide_cursor = nullptr;
  GdkWindowState state = GdkWindowState(0);
  bool emulated_fullscreen = false;
  GdkRectangle normal_geometry{};
};

void set_fullscreen(Window& window, bool on);
void set_cursor_visible(Window& window, bool visible);

// An operation named as on the bridge ("setFullscreen", "isFullscreen", ...).
Result<Json> apply_window_op(Window& window, const std::string& op, const Json& args);

}  // namespace talvane::shell::gtk
