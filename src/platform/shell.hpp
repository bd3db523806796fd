#pragma once
// The web-view application shell: the application context, a builder with its
// plugins, window operations by label, command dispatch and event emission.
// The Linux backend is WebKitGTK (platform/gtk/); features only see this header.
#include <cstdint>
#include <functional>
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

// A running application. Every method may be called from any thread; window
// work is carried to the UI thread and waited for.
class App {
 public:
  virtual ~App() = default;
  virtual const Context& context() const = 0;
  virtual std::vector<std::string> window_labels() = 0;
  virtual Status eval(const std::string& label, const std::string& script) = 0;
  virtual Result<std::string> url(const std::string& label) = 0;
  virtual Status close(const std::string& label) = 0;
  // Reloads natively, so a page whose script is stuck still gets it. A view not
  // showing a page of the front-end origin goes back to the window's home address.
  virtual Status reload(const std::string& label) = 0;
  // False once WebKit has seen the window's page process stop answering.
  virtual bool is_responsive(const std::string& label) = 0;
  // Kills the window's page process; the next load starts a fresh one.
  virtual Status terminate_web_process(const std::string& label) = 0;
  // The address the window was opened at.
  virtual Result<std::string> home_url(const std::string& label) = 0;
  // A window with the shell's default settings, showing an external address.
  virtual Status create_window(const std::string& label, const std::string& url) = 0;
  // Window operations named as on the bridge ("setFullscreen", "isFullscreen", ...).
  virtual Result<Json> window_op(const std::string& label, const std::string& op,
                                 const Json& args) = 0;
  virtual void clear_browsing_data(const std::string& label, std::function<void(Status)> done) = 0;
  virtual void emit(const std::string& event, const Json& payload) = 0;
  // The shell's own async runtime, created on first use.
  virtual asio::thread_pool& async_runtime() = 0;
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
