// The shell's WebKitGTK backend: the application with its windows, the
// injected bridge, command delivery, events and the GTK event loop.
#include <gdk/gdk.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "platform/app_data_dir.hpp"
#include "platform/bridge_script.hpp"
#include "platform/crash_report.hpp"
#include "platform/gtk/ui_thread.hpp"
#include "platform/gtk/window.hpp"
#include "platform/shell.hpp"
#include "platform/single_instance.hpp"
#include "support/http_client.hpp"
#include "support/log.hpp"
#include "support/percent_decode.hpp"
#include "support/server_proof.hpp"

namespace talvane::shell {

using gtk::post_to_ui;
using gtk::run_on_ui;
using gtk::Window;

namespace {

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
  auto frames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
  auto time = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
  WebKitUserScript* script =
      world
          ? webkit_user_script_new_for_world(source.c_str(), frames, time, world, nullptr, nullptr)
          : webkit_user_script_new(source.c_str(), frames, time, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

// A text a page chose (an address, a dialog's message) as it may go into a log line.
std::string loggable(const char* text, size_t limit = 300) {
  return text ? loggable_text(text, limit) : "(none)";
}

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

// A field of a JSON object as text; empty when absent or of another type.
std::string string_field(const Json& object, const char* name) {
  if (!object.is_object()) return {};
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Plain text, so that nothing on it runs; it has no origin of ours either.
std::string foreign_server_page(const std::string& origin) {
  return "Egy másik program válaszol a helyi címen (" + origin +
         "), ezért a felület nem tölthető be. A képernyő hamarosan újra próbálkozik.\n\n"
         "Another program is answering on the local address (" +
         origin + "), so the interface cannot be loaded. This screen will try again shortly.\n";
}

std::string resolve_page(const std::string& frontend, const std::string& page) {
  if (!origin_of(frontend)) return frontend;
  size_t slash = frontend.rfind('/');
  size_t authority_end = frontend.find('/', frontend.find("//") + 2);
  if (authority_end == std::string::npos) return frontend + "/" + page;
  return frontend.substr(0, slash + 1) + page;
}

// The page process's memory limit in MiB: half the RAM, from 512 MiB up to
// 2 GiB. The front end needs a few hundred MiB; the rest stays with the system,
// the host and the network process, so a leaking page is restarted before the
// machine swaps.
unsigned web_process_memory_limit_mb() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 2048;
  unsigned long long half_mb = static_cast<unsigned long long>(pages) *
                               static_cast<unsigned long long>(page_size) / 2 / (1024 * 1024);
  return static_cast<unsigned>(std::clamp<unsigned long long>(half_mb, 512, 2048));
}

bool decide_acceleration(Acceleration setting) {
  bool gpu = has_render_node();
  bool accelerated = use_acceleration(setting, gpu);
  if (!accelerated) {
    log_line(gpu || setting == Acceleration::never
                 ? "[WINDOW] Hardware acceleration is off (setting hardware_acceleration)."
                 : "[WINDOW] No GPU render node in /dev/dri: web content is drawn without "
                   "hardware acceleration.");
  }
  return accelerated;
}

class GtkApp final : public App {
 public:
  GtkApp(Context context, CommandTable commands)
      : context_(std::move(context)),
        commands_(std::move(commands)),
        token_(random_token()),
        origin_(origin_of(context_.frontend).value_or("")),
        accelerated_(decide_acceleration(context_.acceleration)) {}

  Status init_web_context() {
    Result<std::filesystem::path> data_dir = app_data_dir();
    if (!data_dir) return Error{data_dir.error};
    std::string data = (*data_dir / "webview").string();
    std::string cache =
        (std::filesystem::path(g_get_user_cache_dir()) / context_.identifier).string();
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
    webkit_memory_pressure_settings_free(memory);
    g_object_unref(manager);
    if (!web_context_) return Error{"cannot create the web context"};
    g_signal_connect(web_context_, "download-started", G_CALLBACK(on_download_started), nullptr);
    return {};
  }

  Status create_configured(const WindowConfig& config) {
    std::string url = resolve_page(context_.frontend, config.page);
    return open_window(config, url);
  }

  const Context& context() const override { return context_; }

  std::vector<std::string> window_labels() override {
    return run_on_ui<std::vector<std::string>>([this] {
      std::vector<std::string> labels;
      for (const auto& window : windows_) labels.push_back(window->label);
      return labels;
    });
  }

  Status eval(const std::string& label, const std::string& script) override {
    return run_on_ui<Status>([&]() -> Status {
      Window* window = find(label);
      if (!window) return Error{"window \"" + label + "\" not found"};
      webkit_web_view_evaluate_javascript(window->view, script.c_str(), -1, nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
      return {};
    });
  }

  Result<std::string> url(const std::string& label) override {
    return run_on_ui<Result<std::string>>([&]() -> Result<std::string> {
      Window* window = find(label);
      if (!window) return Error{"window \"" + label + "\" not found"};
      const char* uri = webkit_web_view_get_uri(window->view);
      if (!uri || !*uri) return Error{"the window has no address"};
      return uri;
    });
  }

  Status close(const std::string& label) override {
    return run_on_ui<Status>([&]() -> Status {
      Window* window = find(label);
      if (!window) return Error{"window \"" + label + "\" not found"};
      gtk_widget_destroy(window->widget);  // the destroy handler forgets it
      return {};
    });
  }

  Status reload(const std::string& label) override {
    return run_on_ui<Status>([&]() -> Status {
      Window* window = find(label);
      if (!window) return Error{"window \"" + label + "\" not found"};
      reload_window(*window);
      return {};
    });
  }

  bool is_responsive(const std::string& label) override {
    return run_on_ui<bool>([&] {
      Window* window = find(label);
      return !window || webkit_web_view_get_is_web_process_responsive(window->view);
    });
  }

  Status terminate_web_process(const std::string& label) override {
    return run_on_ui<Status>([&]() -> Status {
      Window* window = find(label);
      if (!window) return Error{"window \"" + label + "\" not found"};
      webkit_web_view_terminate_web_process(window->view);
      return {};
    });
  }

  Result<std::string> home_url(const std::string& label) override {
    return run_on_ui<Result<std::string>>([&]() -> Result<std::string> {
      Window* window = find(label);
      if (!window) return Error{"window \"" + label + "\" not found"};
      return window->home;
    });
  }

  Status create_window(const std::string& label, const std::string& url) override {
    return run_on_ui<Status>([&]() -> Status {
      WindowConfig config;  // the shell's defaults
      config.label = label;
      return open_window(config, url);
    });
  }

  Result<Json> window_op(const std::string& label, const std::string& op,
                         const Json& args) override {
    return run_on_ui<Result<Json>>([&]() -> Result<Json> {
      Window* window = find(label);
      if (!window) return Error{"window \"" + label + "\" not found"};
      return apply_window_op(*window, op, args);
    });
  }

  void clear_browsing_data(const std::string& label, std::function<void(Status)> done) override {
    post_to_ui([this, label, done = std::move(done)]() mutable {
      Window* window = find(label);
      if (!window) return done(Error{"window \"" + label + "\" not found"});
      WebKitWebsiteDataManager* manager =
          webkit_web_context_get_website_data_manager(webkit_web_view_get_context(window->view));
      auto* callback = new std::function<void(Status)>(std::move(done));
      webkit_website_data_manager_clear(
          manager, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(Status)>> finish(
                static_cast<std::function<void(Status)>*>(data));
            GError* error = nullptr;
            if (webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source),
                                                         result, &error)) {
              (*finish)(Status{});
            } else {
              (*finish)(Error{error ? error->message : "clearing failed"});
              g_clear_error(&error);
            }
          },
          callback);
    });
  }

  // Events go to the bridge's own script world, and only in views showing a
  // page of the front-end origin; the relay there checks the page once more.
  void emit(const std::string& event, const Json& payload) override {
    std::string script = bridge_event_script(event, payload);
    run_on_ui<int>([&] {
      for (const auto& window : windows_) {
        if (!shows_front_end(window->view)) continue;
        webkit_web_view_evaluate_javascript(window->view, script.c_str(), -1, kBridgeWorld, nullptr,
                                            nullptr, nullptr, nullptr);
      }
      return 0;
    });
  }

  asio::thread_pool& async_runtime() override {
    std::call_once(runtime_once_, [this] { runtime_ = std::make_unique<asio::thread_pool>(); });
    return *runtime_;
  }

 private:
  Window* find(const std::string& label) {
    for (const auto& window : windows_) {
      if (window->label == label) return window.get();
    }
    return nullptr;
  }

  Window* window_of(WebKitWebView* view) {
    for (const auto& window : windows_) {
      if (window->view == view) return window.get();
    }
    return nullptr;
  }

  bool is_own_origin(const char* uri) const {
    std::optional<std::string> origin = uri ? origin_of(uri) : std::nullopt;
    return origin && *origin == origin_;
  }

  // A view away from the front end's origin (an error page, a foreign address)
  // goes back to the window's home address instead of reloading that.
  void reload_window(Window& window) {
    if (shows_front_end(window.view))
      webkit_web_view_reload(window.view);
    else
      webkit_web_view_load_uri(window.view, window.home.c_str());
  }

  Status open_window(const WindowConfig& config, const std::string& url) {
    auto window = std::make_unique<Window>();
    window->label = config.label;
    window->home = url;
    window->content = webkit_user_content_manager_new();
    BridgeScripts bridge = bridge_scripts(origin_, token_, config.label);
    add_top_frame_script(window->content, bridge.page, nullptr);
    add_top_frame_script(window->content, bridge.relay, kBridgeWorld);
    // Only the relay's world has the handler: no page script and no frame reaches it.
    webkit_user_content_manager_register_script_message_handler_with_reply(window->content,
                                                                           "talvane", kBridgeWorld);
    g_signal_connect(window->content, "script-message-with-reply-received::talvane",
                     G_CALLBACK(on_message), this);

    window->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                                "user-content-manager", window->content, nullptr));
    if (!window->view) return Error{"cannot create the web view"};
    g_signal_connect(window->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                     this);
    WebKitSettings* settings = webkit_web_view_get_settings(window->view);
    webkit_settings_set_enable_javascript(settings, !config.scripting_disabled);
    webkit_settings_set_hardware_acceleration_policy(
        settings, accelerated_ ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                               : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(window->view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(window->view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(window->view, "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(window->view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
    // A page's title attributes would become tooltips: windows of their own over
    // the page, and over the overlay alert. None is shown.
    g_signal_connect(window->view, "query-tooltip", G_CALLBACK(on_query_tooltip), nullptr);

    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    window->widget = widget;
    gtk_window_set_title(GTK_WINDOW(widget), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(widget), static_cast<int>(config.width),
                                static_cast<int>(config.height));
    gtk_window_set_resizable(GTK_WINDOW(widget), config.resizable);
    gtk_window_set_decorated(GTK_WINDOW(widget), config.decorations);
    gtk_window_set_deletable(GTK_WINDOW(widget), config.closable);
    gtk_window_set_keep_above(GTK_WINDOW(widget), config.always_on_top);
    gtk_window_set_keep_below(GTK_WINDOW(widget), config.always_on_bottom);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(widget), config.skip_taskbar);
    gtk_window_set_accept_focus(GTK_WINDOW(widget), true);
    gtk_window_set_focus_on_map(GTK_WINDOW(widget), config.focus);
    if (config.center) gtk_window_set_position(GTK_WINDOW(widget), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(window->view));

    g_object_set_data(G_OBJECT(window->content), "talvane-label",
                      const_cast<char*>(window->label.c_str()));
    g_signal_connect(widget, "window-state-event", G_CALLBACK(on_window_state), window.get());
    g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), this);

    webkit_web_view_load_uri(window->view, url.c_str());
    if (config.maximized) gtk_window_maximize(GTK_WINDOW(widget));
    if (config.visible) gtk_widget_show_all(widget);
    Window* raw = window.get();
    windows_.push_back(std::move(window));
    if (config.fullscreen) set_fullscreen(*raw, true);
    return {};
  }

  // A message from the relay in the bridge's world, which runs only in the top
  // frame of a page of the front-end origin and names that page's origin. The
  // token, which no page script can read, shows that the relay sent it.
  static gboolean on_message(WebKitUserContentManager* content, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    Window* window = nullptr;
    for (const auto& candidate : self->windows_) {
      if (candidate->content == content) window = candidate.get();
    }
    webkit_script_message_reply_ref(reply);
    JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    auto answer = [reply, js](Result<Json> result) {
      Json json = result ? Json{{"ok", true}, {"value", *result}}
                         : Json{{"ok", false}, {"error", result.error}};
      std::string text = json.dump(-1, ' ', false, Json::error_handler_t::replace);
      post_to_ui([reply, js, text] {
        JSCValue* value = jsc_value_new_string(js, text.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
        g_object_unref(js);
        webkit_script_message_reply_unref(reply);
      });
    };

    char* json_text = jsc_value_to_json(value, 0);
    Json envelope = json_text ? Json::parse(json_text, nullptr, false) : Json();
    g_free(json_text);
    bool from_relay = string_field(envelope, "token") == self->token_;
    bool from_front_end = string_field(envelope, "origin") == self->origin_;
    const Json* message =
        envelope.is_object() && envelope.contains("message") ? &envelope["message"] : nullptr;
    if (!window || !from_relay || !from_front_end || !message || !message->is_object()) {
      const char* uri = window ? webkit_web_view_get_uri(window->view) : nullptr;
      log_line("[MAIN] Refused a bridge message from " + loggable(uri));
      answer(Error{"the host bridge is not available to this page"});
      return TRUE;
    }
    dispatch_bridge_message(*self, self->commands_, window->label, *message, answer);
    return TRUE;
  }

  bool shows_front_end(WebKitWebView* view) const {
    return is_own_origin(webkit_web_view_get_uri(view));
  }

  // The window never leaves the front end's origin: a navigation of any frame
  // to another address (another site, about:blank, data:, blob:) is refused
  // before its request is sent; our pages have no frames of other sites. A
  // page of that origin is shown only when the host's own server sent it:
  // another program holding the port gets no bridge. Nothing is ever saved as
  // a download. Every decision is made here, none left to WebKit's default.
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
        type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        log_line("[MAIN] Refused a new window for " + loggable(uri));
        webkit_policy_decision_ignore(decision);
      } else if (self->is_own_origin(uri) || self->is_port_notice(view, uri)) {
        webkit_policy_decision_use(decision);
      } else {
        log_line("[MAIN] Refused a navigation to " + loggable(uri));
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
    const char* uri = webkit_uri_response_get_uri(response);
    if (!webkit_response_policy_decision_is_mime_type_supported(response_decision) ||
        is_attachment(response)) {
      log_line("[MAIN] Refused a download of " + loggable(uri));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    if (!self->is_own_origin(uri)) {
      log_line("[MAIN] Refused a navigation to " + loggable(uri));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
    const char* proof =
        headers ? soup_message_headers_get_one(headers, kServerProofHeader) : nullptr;
    if (server_proof_matches(self->context_.server_proof, proof)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    self->refuse_foreign_server(view, uri ? uri : "");
    return TRUE;
  }

  // The notice that another program holds the port is loaded from memory
  // (about:blank); only the host's own load of it passes.
  bool is_port_notice(WebKitWebView* view, const char* uri) {
    Window* window = window_of(view);
    return window && window->notice_pending && uri && std::string_view(uri) == "about:blank";
  }

  // Whatever a page or a frame starts as a download is cancelled before a
  // byte is written; the front end saves its exports through the bridge.
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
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
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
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
  static gboolean on_query_tooltip(GtkWidget* widget, gint, gint, gboolean, GtkTooltip*, gpointer) {
    g_signal_stop_emission_by_name(widget, "query-tooltip");
    return FALSE;
  }

  // WebKit shows its error page for a failed load, under the failed address;
  // that page is not one of ours. Cancelled and refused loads show none.
  static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri,
                                 GError* error, gpointer data) {
    bool no_page =
        g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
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
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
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
  void post_home(WebKitWebView* view) {
    post_to_ui([this, view] {
      if (Window* window = window_of(view)) webkit_web_view_load_uri(view, window->home.c_str());
    });
  }

  // Shows a plain error page instead; the watchdog's reload tries the front
  // end's address again later.
  void refuse_foreign_server(WebKitWebView* view, const std::string& address) {
    std::string message = "[MAIN] Refused the page at " + loggable(address.c_str()) +
                          ": another program answers on the local port (no valid " +
                          kServerProofHeader + ")";
    log_line(message);
    if (context_.report_error) context_.report_error(message);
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
  static void on_web_process_terminated(WebKitWebView* view,
                                        WebKitWebProcessTerminationReason reason, gpointer data) {
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    auto* self = static_cast<GtkApp*>(data);
    Window* window = nullptr;
    for (const auto& candidate : self->windows_) {
      if (candidate->view == view) window = candidate.get();
    }
    if (!window) return;
    std::string message = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                              ? "[MAIN] The page process exceeded its memory limit; reloading."
                              : "[MAIN] The page process crashed; reloading.";
    log_line(message);
    crash_capture_message(message, CrashLevel::error);
    self->reload_window(*window);
  }

  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    static_cast<Window*>(data)->state = event->new_window_state;
    return FALSE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<GtkApp*>(data)->user_closed_ = true;
    return FALSE;
  }

  static void on_destroy(GtkWidget* widget, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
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

  Context context_;
  CommandTable commands_;
  std::string token_;
  std::string origin_;
  bool accelerated_;  // web content composited and drawn through the GPU
  WebKitWebContext* web_context_ = nullptr;
  std::list<std::unique_ptr<Window>> windows_;
  bool user_closed_ = false;
  std::once_flag runtime_once_;
  std::unique_ptr<asio::thread_pool> runtime_;
};

// Touched on the UI thread only.
GtkApp* running_app = nullptr;

std::string current_directory() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

}  // namespace

Result<int> run(Builder builder, Context context, int argc, char** argv) {
  if (builder.updater) {
    for (const auto& [name, value] : builder.updater->headers) {
      Status header = check_http_header({name, value});
      if (!header) return Error{"the updater refused a header: " + header.error};
    }
  }

  if (builder.single_instance) {
    InstanceMessage self{{argv, argv + argc}, current_directory()};
    Result<std::filesystem::path> data_dir = app_data_dir();
    std::string key = context.identifier + "\n" + (data_dir ? data_dir->string() : "");
    auto handler = builder.single_instance->on_second_instance;
    Result<InstanceRole> role =
        claim_single_instance(key, self, [handler](InstanceMessage message) {
          post_to_ui([handler, message = std::move(message)] {
            if (running_app) handler(*running_app, message.args, message.cwd);
          });
        });
    if (!role) return Error{"single instance: " + role.error};
    if (*role == InstanceRole::secondary) return 0;
  }

  if (!gtk_init_check(&argc, &argv)) return Error{"cannot open a display"};
  if (builder.before_windows) builder.before_windows();

  // Lives until the process ends: background threads hold it.
  GtkApp& app = *new GtkApp(std::move(context), std::move(builder.commands));
  Status web = app.init_web_context();
  if (!web) return Error{web.error};
  for (const WindowConfig& window : app.context().windows) {
    if (!window.create_at_start) continue;
    Status created = app.create_configured(window);
    if (!created) return Error{created.error};
  }
  running_app = &app;

  g_unix_signal_add(
      SIGTERM,
      [](gpointer) {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  g_unix_signal_add(
      SIGINT,
      [](gpointer) {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);

  if (builder.setup) {
    Status setup = builder.setup(app);
    if (!setup) return Error{"setup failed: " + setup.error};
  }
  gtk_main();
  return 0;
}

}  // namespace talvane::shell
