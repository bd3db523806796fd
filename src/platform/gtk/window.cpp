/*
 * Turns operation names sent by pages into GTK and WebKit calls on one Window. apply_window_op
 * finds the name in a fixed table. The setters there pass through a template that requires {"on":
 * <boolean>} and then call set_fullscreen, set_cursor_visible or set_always_on_top. The queries
 * either read the window's cached GDK state bits or ask GTK directly. Sizes and positions are
 * multiplied by the scale factor, so pages get device pixels. Fullscreen is asked of the window
 * manager when it supports it; otherwise it is emulated by moving and resizing over the monitor,
 * with the old geometry kept in the Window.
 */
#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#undef Status  // Xlib's macro would hide our Status type
#endif

#include <optional>
#include <string_view>

#include "platform/gtk/window.hpp"

namespace talvane::shell::gtk {
namespace {

// The !important flag and the pseudo-elements stop page rules that set their own cursor from
// winning over this sheet.
constexpr char kHideCursorCss[] = "*, *::before, *::after { cursor: none !important; }";

// On X11 this asks whether the window manager advertises the fullscreen hint. On any other backend
// it answers true, so set_fullscreen uses gtk_window_fullscreen there.
bool window_manager_handles_fullscreen(GtkWidget* widget) {
#ifdef GDK_WINDOWING_X11
  GdkScreen* screen = gtk_widget_get_screen(widget);
  if (GDK_IS_X11_SCREEN(screen)) {
    return gdk_x11_screen_supports_net_wm_hint(
        screen, gdk_atom_intern_static_string("_NET_WM_STATE_FULLSCREEN"));
  }
#endif
  return true;
}

bool is_fullscreen(const Window& window) {
  // Either source counts: emulation never sets the GDK fullscreen bit, because no window manager
  // is involved.
  return window.emulated_fullscreen || (window.state & GDK_WINDOW_STATE_FULLSCREEN);
}

Json size_json(int width, int height) {
  return {{"width", width}, {"height", height}};
}
Json position_json(int x, int y) {
  return {{"x", x}, {"y", y}};
}

// A null monitor gives JSON null. GDK geometry is in logical pixels, so it is scaled: a 1920x1080
// monitor at factor 2 reports 3840x2160 at a doubled position.
Json monitor_json(GdkMonitor* monitor) {
  if (!monitor) return nullptr;
  GdkRectangle geometry;
  gdk_monitor_get_geometry(monitor, &geometry);
  int scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  // A monitor without a model name gets a null name, not an empty string.
  return {{"name", model ? Json(model) : Json(nullptr)},
          {"position", position_json(geometry.x * scale, geometry.y * scale)},
          {"size", size_json(geometry.width * scale, geometry.height * scale)},
          {"scaleFactor", scale}};
}

GtkWindow* gtk_window_of(Window& window) {
  return GTK_WINDOW(window.widget);
}
int scale_of(Window& window) {
  return gtk_widget_get_scale_factor(window.widget);
}
GdkDisplay* display_of(Window& window) {
  return gtk_widget_get_display(window.widget);
}
// The extents include decorations. Before the widget is realized there is no GdkWindow, and the
// rectangle stays all zero.
GdkRectangle frame_of(Window& window) {
  GdkRectangle frame{};
  if (GdkWindow* gdk_window = gtk_widget_get_window(window.widget))
    gdk_window_get_frame_extents(gdk_window, &frame);
  return frame;
}

Result<Json> done() {
  return Json(nullptr);
}

// The setters take {"on": <boolean>}.
template <void (*Set)(Window&, bool)>
Result<Json> setter(Window& window, std::string_view op, const Json& args) {
  // A missing key or a non-boolean value is rejected before Set runs, with an error such as
  // "window.setFullscreen: expected a boolean".
  auto on = args.find("on");
  if (on == args.end() || !on->is_boolean())
    return Error{"window." + std::string(op) + ": expected a boolean"};
  Set(window, on->get<bool>());
  return done();
}

void set_always_on_top(Window& window, bool on) {
  gtk_window_set_keep_above(gtk_window_of(window), on);
}

using WindowOp = Result<Json> (*)(Window& window, std::string_view op, const Json& args);

// Every operation the shell offers pages; what a page may use is the
// permission table's decision.
constexpr std::pair<std::string_view, WindowOp> kWindowOps[] = {
    {"setFullscreen", setter<set_fullscreen>},
    {"setCursorVisible", setter<set_cursor_visible>},
    {"setAlwaysOnTop", setter<set_always_on_top>},
    {"setFocus",
     [](Window& w, std::string_view, const Json&) -> Result<Json> {
       // Presenting raises the window and activates it. Focus then moves into the web view so key
       // presses reach the page.
       gtk_window_present(gtk_window_of(w));
       gtk_widget_grab_focus(GTK_WIDGET(w.view));
       return done();
     }},
    {"toggleMaximize",
     [](Window& w, std::string_view, const Json&) -> Result<Json> {
       (w.state & GDK_WINDOW_STATE_MAXIMIZED) ? gtk_window_unmaximize(gtk_window_of(w))
                                              : gtk_window_maximize(gtk_window_of(w));
       // The choice comes from the cached state bits, so it follows the last state GDK reported.
       return done();
     }},
    {"close",
     [](Window& w, std::string_view, const Json&) -> Result<Json> {
       // Destroying the top-level widget closes the window; the caller still gets null back.
       gtk_widget_destroy(w.widget);
       return done();
     }},
    {"isFullscreen",
     [](Window& w, std::string_view, const Json&) -> Result<Json> { return is_fullscreen(w); }},
    {"isMaximized",
     [](Window& w, std::string_view, const Json&) -> Result<Json> {
       return bool(w.state & GDK_WINDOW_STATE_MAXIMIZED);
     }},
    {"isMinimized",
     [](Window& w, std::string_view, const Json&) -> Result<Json> {
       return bool(w.state & GDK_WINDOW_STATE_ICONIFIED);
     }},
    {"isFocused",
     [](Window& w, std::string_view, const Json&) -> Result<Json> {
       return bool(gtk_window_is_active(gtk_window_of(w)));
     }},
    {"isVisible",
     [](Window& w, std::string_view, const Json&) -> Result<Json> {
       return bool(gtk_widget_get_visible(w.widget));
     }},
    {"isDecorated",
     [](Window& w, std::string_view, const Json&) -> Result<Json> {
       return bool(gtk_window_get_decorated(gtk_window_of(w)));
     }},
    {"isResizable",
     [](Window& w, std::string_view, const Json&) -> Result<Json> {
       return bool(gtk_window_get_resizable(gtk_window_of(w)));
     }},
    {"title",
     [](Window& w, std::string_view, const Json&) -> Result<Json> {
       const char* title = gtk_window_get_title(gtk_window_of(w));
       // A window with no title reports an empty string rather than null.
       return title ? title : "";
     }},
    {"theme",
     [](Window&, std::string_view, const Json&) -> Result<Json> {
       gboolean dark = false;
       // This reads the global GTK preference, not anything of this window, so every window gives
       // the same answer.
       g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark,
                    nullptr);
       return dark ? "dark" : "light";
     }},
    {"scaleFactor",
     [](Window& w, std::string_view, const Json&) -> Result<Json> { return scale_of(w); }},
    {"innerSize",
     [](Window& w, std::string_view, const Json&) -> Result<Json> {
       GtkAllocation allocation;
       // The inner size is the web view's allocation, so decorations are left out, unlike
       // outerSize.
       gtk_widget_get_allocation(GTK_WIDGET(w.view), &allocation);
       int scale = scale_of(w);
       return size_json(allocation.width * scale, allocation.height * scale);
     }},
    {"outerSize",
     [](Window& w, std::string_view, const Json&) -> Result<Json> {
       GdkRectangle frame = frame_of(w);
       int scale = scale_of(w);
       return size_json(frame.width * scale, frame.height * scale);
     }},
    {"innerPosition",
     [](Window& w, std::string_view, const Json&) -> Result<Json> {
       int x = 0, y = 0;
       // This is the origin in root coordinates. An unrealized window reports 0,0.
       if (GdkWindow* gdk_window = gtk_widget_get_window(w.widget))
         gdk_window_get_origin(gdk_window, &x, &y);
       int scale = scale_of(w);
       return position_json(x * scale, y * scale);
     }},
    {"outerPosition",
     [](Window& w, std::string_view, const Json&) -> Result<Json> {
       GdkRectangle frame = frame_of(w);
       int scale = scale_of(w);
       return position_json(frame.x * scale, frame.y * scale);
     }},
    {"cursorPosition",
     [](Window& w, std::string_view, const Json&) -> Result<Json> {
       int x = 0, y = 0;
       // The pointer is the default seat's pointer, in screen coordinates, scaled by this window's
       // factor rather than by the factor of the monitor under it.
       GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display_of(w)));
       if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
       int scale = scale_of(w);
       return position_json(x * scale, y * scale);
     }},
    {"currentMonitor",
     [](Window& w, std::string_view, const Json&) -> Result<Json> {
       GdkWindow* gdk_window = gtk_widget_get_window(w.widget);
       GdkDisplay* display = display_of(w);
       // Before realization there is no GdkWindow to locate, so the primary monitor stands in.
       // Either call may yield no monitor, which becomes null.
       return monitor_json(gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window)
                                      : gdk_display_get_primary_monitor(display));
     }},
    {"availableMonitors",
     [](Window& w, std::string_view, const Json&) -> Result<Json> {
       GdkDisplay* display = display_of(w);
       Json monitors = Json::array();
       // One entry per monitor, in GDK's index order.
       for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
         monitors.push_back(monitor_json(gdk_display_get_monitor(display, i)));
       return monitors;
     }},
};

}  // namespace

void set_fullscreen(Window& window, bool on) {
  GtkWindow* gtk_window = gtk_window_of(window);
  // When the window manager handles the hint, GTK's request is enough and the emulation state is
  // left untouched.
  if (window_manager_handles_fullscreen(window.widget)) {
    on ? gtk_window_fullscreen(gtk_window) : gtk_window_unfullscreen(gtk_window);
    return;
  }
  // No window manager (a bare kiosk X session): cover the monitor ourselves.
  if (on == window.emulated_fullscreen) return;
  // The early return above makes this run only on a real change, so the saved normal geometry is
  // never overwritten by the fullscreen size.
  if (on) {
    gtk_window_get_position(gtk_window, &window.normal_geometry.x, &window.normal_geometry.y);
    gtk_window_get_size(gtk_window, &window.normal_geometry.width, &window.normal_geometry.height);
    GdkDisplay* display = display_of(window);
    GdkWindow* gdk_window = gtk_widget_get_window(window.widget);
    GdkMonitor* monitor = gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window)
                                     : gdk_display_get_primary_monitor(display);
    // If there is neither a window monitor nor a primary one, monitor 0 is used. If that is
    // missing too, 1280x720 at the origin is used.
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    GdkRectangle area{0, 0, 1280, 720};
    if (monitor) gdk_monitor_get_geometry(monitor, &area);
    gtk_window_move(gtk_window, area.x, area.y);
    gtk_window_resize(gtk_window, area.width, area.height);
  } else {
    gtk_window_move(gtk_window, window.normal_geometry.x, window.normal_geometry.y);
    gtk_window_resize(gtk_window, window.normal_geometry.width, window.normal_geometry.height);
  }
  // The flag is set only after the move, so is_fullscreen reports it from the next query on.
  window.emulated_fullscreen = on;
}

void set_cursor_visible(Window& window, bool visible) {
  // WebKit sets its own cursor over text and links, so a blank window cursor
  // is not enough: a user style sheet hides it over the whole page.
  if (!visible && !window.hide_cursor) {
    // At most one sheet exists at a time. Hiding twice adds nothing, and showing removes the sheet
    // and releases it, so a later hide creates a fresh one.
    window.hide_cursor =
        webkit_user_style_sheet_new(kHideCursorCss, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                    WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(window.content, window.hide_cursor);
  } else if (visible && window.hide_cursor) {
    webkit_user_content_manager_remove_style_sheet(window.content, window.hide_cursor);
    webkit_user_style_sheet_unref(window.hide_cursor);
    window.hide_cursor = nullptr;
  }
  // Before realization only the style sheet applies. The blank GDK cursor needs the GdkWindow.
  GdkWindow* gdk_window = gtk_widget_get_window(window.widget);
  if (!gdk_window) return;
  GdkCursor* cursor =
      visible ? nullptr
              : gdk_cursor_new_for_display(gdk_window_get_display(gdk_window), GDK_BLANK_CURSOR);
  // A null cursor gives the window back its inherited default.
  gdk_window_set_cursor(gdk_window, cursor);
  // GDK holds its own reference to the cursor it sets, so this function's reference is dropped at
  // once.
  if (cursor) g_object_unref(cursor);
}

// A linear search with an exact name match. An unknown name such as "foo" gives "window.foo is not
// supported".
Result<Json> apply_window_op(Window& window, const std::string& op, const Json& args) {
  for (const auto& [name, apply] : kWindowOps) {
    if (name == op) return apply(window, op, args);
  }
  return Error{"window." + op + " is not supported"};
}

}  // namespace talvane::shell::gtk
