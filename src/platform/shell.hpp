#pragma once
// The web-view application shell: the application context, a builder with its
// plugins, window operations by label, command dispatch and event emission.
// The Linux backend is WebKitGTK (platform/gtk/); features only see this header.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "platform/rendering.hpp"
#include "support/embedded_assets.hpp"
#include "support/result.hpp"

namespace talvane::shell {

using Json = nlohmann::json;

struct WindowConfig {
  std::string label = "main";
  std::string page = "index.html";  // resolved against the front-end address
  std::string title;
  double width = 800.0;
  double height = 600.0;
  bool create_at_start = true;
  bool resizable = true;
  bool closable = true;
  bool focus = true;
  bool visible = true;
  bool decorations = true;
  bool fullscreen = false;
  bool maximized = false;
  bool center = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
  bool scripting_disabled = false;
};

// Operations that pages of the application's own front end may use, per window.
// Names are "<group>:<operation>", matching the bridge's methods.
struct Capability {
  std::vector<std::string> windows;
  std::vector<std::string> allowed;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::string windows_install_mode;
};

struct Context {
  std::string product_name;
  std::string identifier;
  std::string version;
  std::string description;
  std::string dev_url;   // development front-end address
  std::string frontend;  // distribution front end: a folder or an address
  std::vector<WindowConfig> windows;
  std::vector<std::string> icons;
  // The application data folder (System::data_dir); the web view keeps its
  // storage below it, and it tells instances of other installations apart.
  std::filesystem::path data_dir;
  UpdaterConfig updater;
  std::vector<Capability> capabilities;
  std::span<const EmbeddedAsset> assets;
  // The secret the local interface server sends with every answer; a page of
  // the front-end origin without it comes from another program and is refused.
  std::string server_proof;
  // Sends an error report (the crash reporter's); may be empty.
  std::function<void(const std::string&)> report_error;
  Acceleration acceleration = Acceleration::automatic;
};

// True when `operation` is granted to pages in window `label`.
bool is_allowed(const Context& context, const std::string& label, const std::string& operation);

// The origin ("scheme://host[:port]") of an absolute http(s) address, or nothing.
std::optional<std::string> origin_of(const std::string& url);

// The address of a window's page: `page` beside the front end's address (a
// folder's path as it is).
std::string resolve_page(const std::string& frontend, const std::string& page);

class App;
using Reply = std::function<void(Result<Json>)>;  // called exactly once, from any thread
using Command = std::function<void(App& app, const Json& args, Reply reply)>;
using CommandTable = std::vector<std::pair<std::string, Command>>;

// Argument readers: their errors are the shell's argument errors, naming the
// command and the argument.
Result<bool> arg_bool(const Json& args, const std::string& name, const std::string& command);
Result<std::string> arg_string(const Json& args, const std::string& name,
                               const std::string& command);
// The argument error itself, for a command's own checks of a value's content.
std::string arg_error(const std::string& name, const std::string& command, const std::string& why);

// A window as the shared half of the shell knows it; each backend's window
// extends it with its toolkit's handles.
struct Window {
  std::string label;
  std::string home;  // the address it was opened at; reloads return to it
};

// A running application. The public operations may be called from any thread:
// each carries its work to the UI thread, finds the window by its label once
// and hands it to the backend's hook (`*_impl`), which runs on the UI thread
// with a window that exists. A label no window has fails with
// "window \"<label>\" not found".
class App {
 public:
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  virtual ~App() = default;

  const Context& context() const { return context_; }
  std::vector<std::string> window_labels();
  Status eval(const std::string& label, const std::string& script);
  Result<std::string> url(const std::string& label);
  Status close(const std::string& label);
  // Reloads natively, so a page whose script is stuck still gets it. A view not
  // showing a page of the front-end origin goes back to the window's home address.
  Status reload(const std::string& label);
  // False once the backend has seen the window's page process stop answering;
  // true for a window that does not exist.
  bool is_responsive(const std::string& label);
  // Kills the window's page process; the next load starts a fresh one.
  Status terminate_web_process(const std::string& label);
  // The address the window was opened at.
  Result<std::string> home_url(const std::string& label);
  // A window with the shell's default settings, showing an external address.
  Status create_window(const std::string& label, const std::string& url);
  // Window operations named as on the bridge ("setFullscreen", "isFullscreen", ...).
  Result<Json> window_op(const std::string& label, const std::string& op, const Json& args);
  // Clears the storage of the window's pages; `done` runs later, on the UI thread.
  void clear_browsing_data(const std::string& label, std::function<void(Status)> done);
  // Hands an event to the pages of the front end in every window.
  void emit(const std::string& event, const Json& payload);
  // The shell's own async runtime, created on first use.
  asio::thread_pool& async_runtime();

 protected:
  // `runtime_threads`: the async runtime's workers; nothing gives asio's
  // default (two per processor).
  explicit App(Context context, std::optional<std::size_t> runtime_threads = std::nullopt);
  Context& mutable_context() { return context_; }
  // Drops the runtime's queued work and waits for the running work; for a
  // derived class whose members that work uses go before the runtime does.
  void stop_async_runtime();

  // Opens every window of the context that is created at start, at its page
  // of the front end. On the UI thread.
  Status open_start_windows();

  // --- The backend's hooks. ---
  // Runs `work` on the UI thread and returns once it ran (at once when called there).
  virtual void run_on_ui_impl(const std::function<void()>& work) = 0;
  // Runs `work` on the UI thread later, without waiting.
  virtual void post_to_ui_impl(std::function<void()> work) = 0;

  // The rest run on the UI thread.
  virtual Window* find_window_impl(const std::string& label) = 0;
  virtual std::vector<std::string> window_labels_impl() = 0;
  virtual Status open_window_impl(const WindowConfig& config, const std::string& url) = 0;
  virtual Status eval_impl(Window& window, const std::string& script) = 0;
  virtual Result<std::string> url_impl(Window& window) = 0;
  virtual Status close_impl(Window& window) = 0;
  virtual Status reload_impl(Window& window) = 0;
  virtual bool is_responsive_impl(Window& window) = 0;
  virtual Status terminate_web_process_impl(Window& window) = 0;
  virtual Result<std::string> home_url_impl(Window& window) = 0;
  virtual Result<Json> window_op_impl(Window& window, const std::string& op, const Json& args) = 0;
  // Calls `done` once, when the storage is cleared or could not be.
  virtual void clear_browsing_data_impl(Window& window, std::function<void(Status)> done) = 0;
  virtual void emit_impl(const std::string& event, const Json& payload) = 0;

 private:
  template <class T>
  T on_ui(const std::function<T()>& work);
  template <class T>
  T with_window(const std::string& label, const std::function<T(Window&)>& op);

  Context context_;
  std::optional<std::size_t> runtime_threads_;
  std::once_flag runtime_once_;
  std::unique_ptr<asio::thread_pool> runtime_;
};

// Handles one message from the bridge of window `label`: host commands go to
// the command table, everything else through the permission table.
void dispatch_bridge_message(App& app, const CommandTable& commands, const std::string& label,
                             const Json& message, Reply reply);

struct UpdaterPlugin {
  UpdaterConfig config;
  std::vector<std::pair<std::string, std::string>> headers;  // sent with every request
  // Keys (a server key, a device id), sent only to URLs of the origin of `credentials_origin`.
  std::vector<std::pair<std::string, std::string>> credentials;
  std::string credentials_origin;
};

struct SingleInstancePlugin {
  std::function<void(App& app, const std::vector<std::string>& args, const std::string& cwd)>
      on_second_instance;
};

struct Builder {
  std::optional<UpdaterPlugin> updater;
  std::optional<SingleInstancePlugin> single_instance;
  CommandTable commands;
  // Once this process is known to be the only instance, before any window
  // opens: starts what the windows load their pages from.
  std::function<void()> before_windows;
  std::function<Status(App& app)> setup;  // once, after the windows exist
};

// Runs the application until it exits; the result is the exit code, or the
// reason it could not start.
Result<int> run(Builder builder, Context context, int argc, char** argv);

}  // namespace talvane::shell
