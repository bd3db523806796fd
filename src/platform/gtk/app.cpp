// The shell's WebKitGTK backend: the application with its windows, the
// injected bridge, command delivery, events and the GTK event loop.
#include "platform/gtk/app.hpp"

#include <glib-unix.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <future>
#include <random>

#include "platform/bridge_script.hpp"
#include "platform/gtk/ui_thread.hpp"
#include "platform/single_instance.hpp"
#include "support/http_client.hpp"
#include "support/log.hpp"
#include "support/log_text.hpp"

namespace talvane::shell {
namespace gtk {
namespace {

// 32 hex digits, each from one random_device draw; the bridge scripts get it, and on_message
// accepts only messages carrying it.
std::string random_token() {
  std::random_device device;
  static constexpr char digits[] = "0123456789abcdef";
  std::string token;
  for (int i = 0; i < 32; ++i) token += digits[device() % 16];
  return token;
}

// `world` null: the page's own world.
void add_top_frame_script(WebKitUserContentManager* content, const std::string& source,
                          const char* world) {
  // Injected at document start in the top frame only, so it is in place before the page's own
  // scripts; the local reference is dropped once the manager has the script.
  auto frames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
  auto time = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
  WebKitUserScript* script =
      world
          ? webkit_user_script_new_for_world(source.c_str(), frames, time, world, nullptr, nullptr)
          : webkit_user_script_new(source.c_str(), frames, time, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

// A field of a JSON object as text; empty when absent or of another type.
std::string string_field(const Json& object, const char* name) {
  // Used on parsed message JSON, which may be anything, so a non-object or a wrongly typed field
  // just reads as empty.
  if (!object.is_object()) return {};
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The page process's memory limit in MiB: half the RAM, from 512 MiB up to
// 2 GiB. The front end needs a few hundred MiB; the rest stays with the system,
// the host and the network process, so a leaking page is restarted before the
// machine swaps.
unsigned web_process_memory_limit_mb() {
  // Falls back to 2048 when sysconf cannot tell. With 8 GiB of RAM half is 4096 MiB, clamped to
  // 2048; with 1 GiB half is 512; with 512 MiB, 256 is raised to 512.
  long pages = sysconf(_SC_PHYS_PAGES);
  long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 2048;
  unsigned long long half_mb = static_cast<unsigned long long>(pages) *
                               static_cast<unsigned long long>(page_size) / 2 / (1024 * 1024);
  return static_cast<unsigned>(std::clamp<unsigned long long>(half_mb, 512, 2048));
}

bool decide_acceleration(Acceleration setting) {
  // Logged only when acceleration is off: the setting message when a GPU exists or the setting is
  // never, the missing-render-node message otherwise.
  bool gpu = has_render_node();
  bool accelerated = use_acceleration(setting, gpu);
  if (!accelerated) {
    log_line(gpu || setting == Acceleration::never
                 ? "[MAIN] Hardware acceleration is off (setting hardware_acceleration)."
                 : "[MAIN] No GPU render node in /dev/dri: web content is drawn without "
                   "hardware acceleration.");
  }
  return accelerated;
}

// The windows handed to the *_impl methods come from windows_, which holds gtk::Window objects, so
// the base reference is cast back.
Window& of(shell::Window& window) {
  return static_cast<Window&>(window);
}

// The bridge's answer to one message, handed back to the page's promise.
std::function<void(Result<Json>)> bridge_answer(WebKitScriptMessageReply* reply, JSCValue* value) {
  // The reply and the JS context are referenced so they outlive the signal handler; the returned
  // function may be called from any thread and must be called once, since the work it posts drops
  // both references.
  webkit_script_message_reply_ref(reply);
  JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  return [reply, js](Result<Json> result) {
    Json json = result ? Json{{"ok", true}, {"value", *result}}
                       : Json{{"ok", false}, {"error", result.error}};
    // Invalid UTF-8 is replaced instead of throwing; the page receives {"ok":true,"value":...} or
    // {"ok":false,"error":...} as a string.
    std::string text = json.dump(-1, ' ', false, Json::error_handler_t::replace);
    // The WebKit objects are only touched on the UI thread.
    post_to_ui([reply, js, text] {
      JSCValue* answer = jsc_value_new_string(js, text.c_str());
      webkit_script_message_reply_return_value(reply, answer);
      g_object_unref(answer);
      g_object_unref(js);
      webkit_script_message_reply_unref(reply);
    });
  };
}

}  // namespace

std::string loggable(const char* text, size_t limit) {
  return text ? loggable_text(text, limit) : "(none)";
}

// One token per application, shared by all its windows; origin_ is empty when the front end has no
// origin, and acceleration is decided once here.
GtkApp::GtkApp(Context context, CommandTable commands)
    : App(std::move(context)),
      commands_(std::move(commands)),
      token_(random_token()),
      origin_(origin_of(this->context().frontend).value_or("")),
      accelerated_(decide_acceleration(this->context().acceleration)) {}

Status GtkApp::init_web_context() {
  // Website data goes into the data folder's webview subfolder, the cache into a folder named by
  // the identifier under the user cache folder.
  if (context().data_dir.empty()) return Error{"Unknown Application Config Dir"};
  std::string data = (context().data_dir / "webview").string();
  std::string cache =
      (std::filesystem::path(g_get_user_cache_dir()) / context().identifier).string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  // WebKit frees caches from a third of the limit on and kills the process at
  // the limit itself (off by default); checking every 5 s catches a fast leak.
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(memory, web_process_memory_limit_mb());
  webkit_memory_pressure_settings_set_kill_threshold(memory, 1.0);
  webkit_memory_pressure_settings_set_poll_interval(memory, 5.0);
  web_context_ =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                      "memory-pressure-settings", memory, nullptr));
  // The context has taken what it needs from the settings and the manager, so the local ones are
  // released.
  webkit_memory_pressure_settings_free(memory);
  g_object_unref(manager);
  if (!web_context_) return Error{"cannot create the web context"};
  g_signal_connect(web_context_, "download-started", G_CALLBACK(on_download_started), nullptr);
  return {};
}

// --- Threads ---

void GtkApp::run_on_ui_impl(const std::function<void()>& work) {
  // On the UI thread the work runs at once, since waiting for a posted copy would block the loop
  // that has to run it; otherwise the caller blocks until it ran, which keeps the by-reference
  // capture valid.
  if (on_ui_thread()) return work();
  std::promise<void> ran;
  post_to_ui([&] {
    work();
    ran.set_value();
  });
  ran.get_future().wait();
}

void GtkApp::post_to_ui_impl(std::function<void()> work) {
  post_to_ui(std::move(work));
}

// --- Windows ---

shell::Window* GtkApp::find_window_impl(const std::string& label) {
  // The first window with the label, or null.
  for (const auto& window : windows_) {
    if (window->label == label) return window.get();
  }
  return nullptr;
}

// Null when the view belongs to no open window, as after its destroy handler ran.
Window* GtkApp::window_of(WebKitWebView* view) {
  for (const auto& window : windows_) {
    if (window->view == view) return window.get();
  }
  return nullptr;
}

Window* GtkApp::window_of(WebKitUserContentManager* content) {
  for (const auto& window : windows_) {
    if (window->content == content) return window.get();
  }
  return nullptr;
}

std::vector<std::string> GtkApp::window_labels_impl() {
  std::vector<std::string> labels;
  for (const auto& window : windows_) labels.push_back(window->label);
  return labels;
}

Status GtkApp::eval_impl(shell::Window& window, const std::string& script) {
  // Runs in the page's own world with the result ignored, so this always reports success.
  webkit_web_view_evaluate_javascript(of(window).view, script.c_str(), -1, nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  return {};
}

Result<std::string> GtkApp::url_impl(shell::Window& window) {
  const char* uri = webkit_web_view_get_uri(of(window).view);
  // A view that has loaded nothing has no URI or an empty one.
  if (!uri || !*uri) return Error{"the window has no address"};
  return uri;
}

Status GtkApp::close_impl(shell::Window& window) {
  gtk_widget_destroy(of(window).widget);  // the destroy handler forgets it
  return {};
}

Status GtkApp::reload_impl(shell::Window& window) {
  reload_window(of(window));
  return {};
}

bool GtkApp::is_responsive_impl(shell::Window& window) {
  return webkit_web_view_get_is_web_process_responsive(of(window).view);
}

Status GtkApp::terminate_web_process_impl(shell::Window& window) {
  webkit_web_view_terminate_web_process(of(window).view);
  return {};
}

// The URL the window was opened with, not the one it shows now.
Result<std::string> GtkApp::home_url_impl(shell::Window& window) {
  return window.home;
}

Result<Json> GtkApp::window_op_impl(shell::Window& window, const std::string& op,
                                    const Json& args) {
  return apply_window_op(of(window), op, args);
}

void GtkApp::clear_browsing_data_impl(shell::Window& window, std::function<void(Status)> done) {
  WebKitWebsiteDataManager* manager =
      webkit_web_context_get_website_data_manager(webkit_web_view_get_context(of(window).view));
  // Moved to the heap as the C callback's user data; the unique_ptr in the completion handler
  // frees it after its single call.
  auto* callback = new std::function<void(Status)>(std::move(done));
  webkit_website_data_manager_clear(
      manager, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(Status)>> finish(
            static_cast<std::function<void(Status)>*>(data));
        GError* error = nullptr;
        // Success passes an empty Status; a failure passes the GError's message, or a fixed text
        // when there is no GError.
        if (webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result,
                                                     &error)) {
          (*finish)(Status{});
        } else {
          (*finish)(Error{error ? error->message : "clearing failed"});
          g_clear_error(&error);
        }
      },
      callback);
}

// Events go to the bridge's own script world, and only in views showing a
// page of the front-end origin; the relay there checks the page once more.
void GtkApp::emit_impl(const std::string& event, const Json& payload) {
  // Built once and reused for every window.
  std::string script = bridge_event_script(event, payload);
  for (const auto& window : windows_) {
    if (!shows_front_end(window->view)) continue;
    webkit_web_view_evaluate_javascript(window->view, script.c_str(), -1, kBridgeWorld, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

Status GtkApp::open_window_impl(const WindowConfig& config, const std::string& url) {
  auto window = std::make_unique<Window>();
  window->label = config.label;
  window->home = url;
  // The content manager comes first, since the view is created with it and the bridge scripts must
  // be in place before the first load.
  window->content = make_content(config.label);
  // A failed view returns before any widget exists, and the window is never listed.
  if (Status made = make_view(*window, config); !made) return made;
  make_widget(*window, config);
  webkit_web_view_load_uri(window->view, url.c_str());
  if (config.maximized) gtk_window_maximize(GTK_WINDOW(window->widget));
  if (config.visible) gtk_widget_show_all(window->widget);
  // The Window object stays put inside its unique_ptr, so the signal handlers given its address
  // keep a valid pointer.
  Window& opened = *windows_.emplace_back(std::move(window));
  if (config.fullscreen) set_fullscreen(opened, true);
  return {};
}

WebKitUserContentManager* GtkApp::make_content(const std::string& label) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The page script runs in the page's world and the relay in kBridgeWorld; both get the app's
  // token and this window's label.
  BridgeScripts bridge = bridge_scripts(origin_, token_, label);
  add_top_frame_script(content, bridge.page, nullptr);
  add_top_frame_script(content, bridge.relay, kBridgeWorld);
  // Only the relay's world has the handler: no page script and no frame reaches it.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "talvane",
                                                                         kBridgeWorld);
  // The detail after :: matches the handler name; this app is passed as data, so it must outlive
  // the content manager.
  g_signal_connect(content, "script-message-with-reply-received::talvane", G_CALLBACK(on_message),
                   this);
  return content;
}

Status GtkApp::make_view(Window& window, const WindowConfig& config) {
  window.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                             "user-content-manager", window.content, nullptr));
  if (!window.view) return Error{"cannot create the web view"};
  WebKitSettings* settings = webkit_web_view_get_settings(window.view);
  // Scripts are on unless the config disables them; the acceleration policy follows the choice
  // made at construction.
  webkit_settings_set_enable_javascript(settings, !config.scripting_disabled);
  webkit_settings_set_hardware_acceleration_policy(
      settings, accelerated_ ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                             : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  guard_view(window.view);
  return {};
}

void GtkApp::make_widget(Window& window, const WindowConfig& config) {
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* top = GTK_WINDOW(widget);
  window.widget = widget;
  gtk_window_set_title(top, config.title.c_str());
  gtk_window_set_default_size(top, static_cast<int>(config.width), static_cast<int>(config.height));
  gtk_window_set_resizable(top, config.resizable);
  gtk_window_set_decorated(top, config.decorations);
  gtk_window_set_deletable(top, config.closable);
  gtk_window_set_keep_above(top, config.always_on_top);
  gtk_window_set_keep_below(top, config.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(top, config.skip_taskbar);
  gtk_window_set_accept_focus(top, true);
  gtk_window_set_focus_on_map(top, config.focus);
  if (config.center) gtk_window_set_position(top, GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(window.view));
  // Gets the Window itself, which stays valid until on_destroy drops it together with the widget.
  g_signal_connect(widget, "window-state-event", G_CALLBACK(on_window_state), &window);
  g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), this);
}

// A message from the relay in the bridge's world, which runs only in the top
// frame of a page of the front-end origin and names that page's origin. The
// token, which no page script can read, shows that the relay sent it.
gboolean GtkApp::on_message(WebKitUserContentManager* content, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer data) {
  // Built first so every path, refusals included, answers the page's promise.
  auto* self = static_cast<GtkApp*>(data);
  Window* window = self->window_of(content);
  auto answer = bridge_answer(reply, value);

  char* json_text = jsc_value_to_json(value, 0);
  // Parsed without exceptions: bad JSON yields a discarded value, not an object, so both fields
  // read empty and the message is refused.
  Json envelope = json_text ? Json::parse(json_text, nullptr, false) : Json();
  g_free(json_text);
  bool from_relay = string_field(envelope, "token") == self->token_;
  bool from_front_end = string_field(envelope, "origin") == self->origin_;
  const Json* message =
      envelope.is_object() && envelope.contains("message") ? &envelope["message"] : nullptr;
  // Refused unless the content belongs to an open window, the token and origin match and the
  // message is an object.
  if (!window || !from_relay || !from_front_end || !message || !message->is_object()) {
    const char* uri = window ? webkit_web_view_get_uri(window->view) : nullptr;
    log_line("[MAIN] Refused a bridge message from " + loggable(uri));
    answer(Error{"the host bridge is not available to this page"});
    // TRUE tells WebKit the reply is taken care of here.
    return TRUE;
  }
  dispatch_bridge_message(*self, self->commands_, window->label, *message, answer);
  return TRUE;
}

gboolean GtkApp::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  // Kept for later queries; FALSE lets GTK's own handlers see the event too.
  static_cast<Window*>(data)->state = event->new_window_state;
  return FALSE;
}

gboolean GtkApp::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  // Marks a close by the user before destroy runs; FALSE lets the window close.
  static_cast<GtkApp*>(data)->user_closed_ = true;
  return FALSE;
}

void GtkApp::on_destroy(GtkWidget* widget, gpointer data) {
  auto* self = static_cast<GtkApp*>(data);
  // Only this widget's entry is removed; its content manager and any cursor style sheet are
  // released with it.
  self->windows_.remove_if([widget](const auto& window) {
    if (window->widget != widget) return false;
    if (window->hide_cursor) webkit_user_style_sheet_unref(window->hide_cursor);
    g_object_unref(window->content);
    return true;
  });
  // Closing the last window ends the application; a window the host closes
  // itself (the watchdog reopens it) does not.
  if (self->windows_.empty() && self->user_closed_) gtk_main_quit();
}

}  // namespace gtk

namespace {

using gtk::GtkApp;

// Touched on the UI thread only.
GtkApp* running_app = nullptr;

// Empty when the current directory cannot be read.
std::string current_directory() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

// Every updater header is checked before anything starts, so a bad one makes run fail at once.
Status check_updater_headers(const Builder& builder) {
  if (!builder.updater) return {};
  for (const auto& [name, value] : builder.updater->headers) {
    if (Status header = check_http_header({name, value}); !header)
      return Error{"the updater refused a header: " + header.error};
  }
  return {};
}

// One instance per installation: a later one hands its arguments to the first,
// which gets them on the UI thread.
Result<InstanceRole> claim_instance(const SingleInstancePlugin& plugin, const Context& context,
                                    int argc, char** argv) {
  InstanceMessage self{{argv, argv + argc}, current_directory()};
  // Joining identifier and data folder gives installations with different data folders a first
  // instance each.
  std::string key = context.identifier + "\n" + context.data_dir.string();
  auto handler = plugin.on_second_instance;
  return claim_single_instance(key, self, [handler](InstanceMessage message) {
    gtk::post_to_ui([handler, message = std::move(message)] {
      // A message arriving before the windows are open finds running_app null and is dropped.
      if (running_app) handler(*running_app, message.args, message.cwd);
    });
  });
}

void quit_on_signals() {
  for (int number : {SIGTERM, SIGINT}) {
    // The source runs on the main loop, so gtk_main_quit is called on the UI thread;
    // G_SOURCE_REMOVE makes each source run once.
    g_unix_signal_add(
        number,
        [](gpointer) {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  }
}

}  // namespace

// A secondary instance returns 0 before GTK starts; otherwise the order is GTK, before_windows,
// the app with its web context and windows, then the signal sources and setup, and gtk_main
// returns once something quits the loop.
Result<int> run(Builder builder, Context context, int argc, char** argv) {
  if (Status headers = check_updater_headers(builder); !headers) return Error{headers.error};
  if (builder.single_instance) {
    Result<InstanceRole> role = claim_instance(*builder.single_instance, context, argc, argv);
    if (!role) return Error{"single instance: " + role.error};
    if (*role == InstanceRole::secondary) return 0;
  }

  if (!gtk_init_check(&argc, &argv)) return Error{"cannot open a display"};
  if (builder.before_windows) builder.before_windows();

  // Lives until the process ends: background threads hold it.
  GtkApp& app = *new GtkApp(std::move(context), std::move(builder.commands));
  if (Status web = app.init_web_context(); !web) return Error{web.error};
  if (Status opened = app.open_windows(); !opened) return Error{opened.error};
  // Set only now that the windows are open, so second-instance messages find a ready application.
  running_app = &app;
  quit_on_signals();

  if (builder.setup) {
    // A failing setup returns an error with the windows already open and the loop never run.
    if (Status setup = builder.setup(app); !setup) return Error{"setup failed: " + setup.error};
  }
  gtk_main();
  return 0;
}

}  // namespace talvane::shell
