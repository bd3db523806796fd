// The host's entry point: the start-up order, and the only place that wires the
// features to the shell.
#include <pthread.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include "app_config.hpp"
#include "client_update.hpp"
#include "commands.hpp"
#include "heartbeat.hpp"
#include "platform/crash_report.hpp"
#include "platform/self_install_linux.hpp"
#include "platform/shell.hpp"
#include "platform/system.hpp"
#include "platform/updater_release.hpp"
#include "settings.hpp"
#include "support/log.hpp"
#include "support/server_proof.hpp"
#include "local_server.hpp"
#include "package_startup.hpp"

namespace {

using namespace talvane;

constexpr size_t kContextThreadStack = 8 * 1024 * 1024;

// Process-wide values, created once and never destroyed.
std::int64_t protocol_version = 0;
HeartbeatState heartbeat_state;

// The running application, for a local server that binds only after the windows opened.
struct WindowsHome {
  std::mutex mutex;
  shell::App* app = nullptr;  // set once the windows exist
  bool pending = false;       // the server was bound before that
} windows_home;

// Every window loads our address again: the page the window gave up on (no connection, or
// another program's) is replaced within seconds of the server answering.
void send_windows_home(shell::App& app) {
  for (const std::string& label : app.window_labels()) {
    if (Status reloaded = app.reload(label); !reloaded)
      log_line("[MAIN] Cannot reload window \"" + label + "\": " + reloaded.error);
  }
}

// Runs on the local server's retry thread.
void on_local_server_bound() {
  shell::App* app = nullptr;
  {
    std::lock_guard lock(windows_home.mutex);
    app = windows_home.app;
    windows_home.pending = app == nullptr;
  }
  if (app) send_windows_home(*app);
}

// Runs on the UI thread once the windows exist.
void windows_opened(shell::App& app) {
  bool pending = false;
  {
    std::lock_guard lock(windows_home.mutex);
    windows_home.app = &app;
    pending = std::exchange(windows_home.pending, false);
  }
  if (pending) send_windows_home(app);
}

[[noreturn]] void stop_host(const std::string& message, int code = 101) {
  log_error_line(message);
  crash_capture_message(message, CrashLevel::fatal);
  crash_flush(std::chrono::seconds(2));
  std::_Exit(code);
}

void report_info(const std::string& message) {
  crash_capture_message(message, CrashLevel::info);
}

#ifdef TALVANE_DEV_BUILD
constexpr bool kDevBuild = true;
#else
constexpr bool kDevBuild = false;
#endif

WatchdogTimings watchdog_timings() {
  WatchdogTimings timings;
#ifdef TALVANE_TEST_HOOKS
  // Test builds only: "interval_ms,threshold_s,pause_ms".
  if (const char* text = std::getenv("TALVANE_TEST_WATCHDOG")) {
    long long interval = 0, threshold = 0, pause = 0;
    if (std::sscanf(text, "%lld,%lld,%lld", &interval, &threshold, &pause) == 3) {
      timings.interval = std::chrono::milliseconds(interval);
      timings.threshold_seconds = threshold;
      timings.reopen_pause = std::chrono::milliseconds(pause);
    }
  }
#endif
  return timings;
}

// Builds the application context on a thread with an 8 MiB stack.
shell::Context build_context(const Settings& settings) {
  struct Job {
    const Settings* settings;
    Result<shell::Context> context;
  } job{&settings, Error{"not built"}};

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextThreadStack);
  pthread_t thread;
  int started = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        crash_prepare_thread();
        auto* job = static_cast<Job*>(data);
        job->context = make_app_context(*job->settings);
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (started != 0) stop_host("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!job.context)
    stop_host("the application context failed during creation: " + job.context.error);
  return std::move(*job.context);
}

// Step 1: crash reporting, with the device as the user of every report.
Status start_crash_reporting(const Settings& settings,
                             const Result<std::filesystem::path>& data_dir,
                             const std::string& hwid) {
  CrashOptions crash;
  crash.dsn = settings.sentry_dsn;
  crash.release = std::string(kProductName) + "@" + kHostVersion;
  crash.max_answer_bytes = settings.max_download_bytes;
  if (data_dir) crash.pending_dir = *data_dir / "crash-reports";
  Status started = crash_init(crash);
  if (started) crash_set_user_id(hwid);
  return started;
}

// The start-up's package requests run on its runtime; the start waits for
// them, and boxes show on the main thread.
PackageServices startup_package_services(const System& system, asio::thread_pool& runtime) {
  PackageServices services;
  services.message_box = system.message_box;
  services.report = report_info;
  services.send = [&runtime](const HttpRequest& request) {
    std::promise<Result<HttpResponse>> answer;
    asio::post(runtime, [&] { answer.set_value(http_send(request)); });
    return answer.get_future().get();
  };
  return services;
}

CommandDeps command_deps(const System& system, const PackageStore& store,
                         const Settings& settings) {
  CommandDeps commands;
  commands.heartbeat = &heartbeat_state;
  commands.protocol_version = protocol_version;
  commands.is_dev = kDevBuild;
  commands.device_id = [system] { return device_id(system); };
  commands.install_package = [system, store, settings](const std::string& url,
                                                       const std::string& sha256) {
    PackageServices services;
    services.message_box = system.message_box;
    services.report = report_info;
    return install_requested_package(url, sha256, store, settings, services);
  };
  commands.download_dir = settings.download_dir.empty()
                              ? system.download_dir()
                              : Result<std::filesystem::path>(settings.download_dir);
  return commands;
}

// The watchdog thread, started once the window exists.
void start_watchdog(shell::App& app) {
  heartbeat_state.last_heartbeat.exchange(unix_now());
  WatchdogDeps watchdog;
  watchdog.report = report_info;
  try {
    std::thread([&app, watchdog] {
      crash_prepare_thread();
      run_watchdog(app, heartbeat_state, watchdog_timings(), watchdog);
    }).detach();
  } catch (const std::system_error& error) {
    stop_host(std::string("cannot start the heartbeat watchdog: ") + error.what());
  }
}

// Step 5: the builder with its plugins, the commands and the setup step.
shell::Builder make_builder(const Settings& settings, const std::string& hwid,
                            const std::filesystem::path& data_dir, CommandDeps commands) {
  shell::Builder builder;
  // The keys go only to the management server's origin, never to another host a release
  // document or a redirect names.
  builder.updater =
      shell::UpdaterPlugin{{},
                           {{"User-Agent", kUserAgent}},
                           {{"X-Talvane-Device-Id", hwid}, {"Authorization", settings.server_key}},
                           settings.server_url};
  builder.single_instance = shell::SingleInstancePlugin{
      [](shell::App& app, const std::vector<std::string>& args, const std::string& cwd) {
        log_line(second_instance_log_line(kProductName, args, cwd));
        app.emit("single-instance", single_instance_payload(args, cwd));
      }};
  builder.commands = make_command_table(std::move(commands));
  ClientUpdateDeps update;
  update.settings = settings;
  update.device_id = hwid;
  update.state_file = data_dir / "client-update.json";
  update.headers = builder.updater->headers;
  update.credentials = builder.updater->credentials;
  builder.setup = [update](shell::App& app) -> Status {
    asio::post(app.async_runtime(), [&app, update] { check_for_client_update(app, update); });
    start_watchdog(app);
    windows_opened(app);
    return {};
  };
  return builder;
}

// Step 7: what the local server serves from. It lives until the process ends.
LocalSite& make_local_site(const System& system, const PackageStore& store,
                           const shell::Context& context) {
  LocalSite& site = *new LocalSite{};
  site.store = store;
  site.protocol_version = protocol_version;
  site.services.message_box = system.message_box;
  site.services.report = report_info;
  site.report = [](const std::string& message) {
    crash_capture_message(message, CrashLevel::error);
  };
  site.assets = context.assets;
  return site;
}

// Step 4: the package store in the data folder, with a usable package in it
// when one can be had.
PackageStore prepare_package_store(const std::filesystem::path& data_dir, const Settings& settings,
                                   const PackageServices& services) {
  const PackageStore store{data_dir};
  if (Status prepared = prepare_interface_package(protocol_version, store, settings, services);
      !prepared)
    stop_host("[ZIPDIST] " + prepared.error);
  return store;
}

// Step 10: the shell until the application exits, then the process ends at
// once: background work (a download without a time limit, the server loop)
// must not hold the exit.
[[noreturn]] void run_until_exit(shell::Builder builder, shell::Context context, int argc,
                                 char** argv) {
  Result<int> exit_code = shell::run(std::move(builder), std::move(context), argc, argv);
  if (!exit_code) stop_host("error while running the application: " + exit_code.error);
  crash_flush(std::chrono::seconds(2));
  std::fflush(stdout);
  std::_Exit(*exit_code);
}

// The settings, with what is odd about them logged.
Settings load_host_settings(const System& system) {
  LoadedSettings loaded = load_settings(default_settings_source(system));
  for (const std::string& warning : loaded.warnings) log_line("[MAIN] " + warning);
  if (!loaded.settings.server_url.empty() && !is_secure_or_loopback(loaded.settings.server_url))
    log_error_line(
        "[MAIN] server_url uses plain HTTP to a non-loopback address: no request with the server "
        "or package key is sent there; use https");
  return loaded.settings;
}

void read_protocol_version() {
  if (auto major = parse_protocol_version(kHostVersion)) {
    protocol_version = *major;
    log_line("[MAIN] Protocol version dynamically read as " + std::to_string(protocol_version));
  }
}

// Step 8: the windows open the local interface address, show only pages with
// the server's proof, and keep their storage in the data folder.
void open_local_interface(shell::Context& context, const Settings& settings,
                          const std::filesystem::path& data_dir, const std::string& server_proof) {
  std::string address = local_interface_address();
  if (!shell::origin_of(address)) stop_host("cannot parse the local interface address");
  context.data_dir = data_dir;
  context.dev_url = address;
  context.frontend = address;
  context.server_proof = server_proof;
  context.report_error = [](const std::string& message) {
    crash_capture_message(message, CrashLevel::error);
  };
  // load_settings has replaced a value it does not know with "auto".
  context.acceleration = shell::parse_acceleration(settings.hardware_acceleration)
                             .value_or(shell::Acceleration::automatic);
}

// Step 9: the server on the local interface port, retrying while another program holds it.
std::unique_ptr<KeptLocalServer> start_local_server(LocalSite& site,
                                                    const std::string& server_proof) {
  raise_open_file_limit();
  KeepServingOptions options;
  options.on_bound = on_local_server_bound;
  return keep_local_server(site, kLocalInterfacePort, server_proof, options);
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything else, so it works without a display, settings or a machine id: the
  // updater asks a new build this before it replaces the running one.
  if (argc >= 2 && std::string_view(argv[1]) == "--version") {
    std::printf("%s\n", shell::version_line(kHostVersion).c_str());
    return 0;
  }
  remember_inherited_descriptors();
  const System system = this_system();
  const Settings settings = load_host_settings(system);

  Result<std::string> hwid = device_id(system);
  if (!hwid) {
    log_error_line("[MAIN] Cannot form the device id: " + hwid.error);
    return 1;
  }

  // 1. Crash reporting.
  Result<std::filesystem::path> data_dir = system.data_dir();
  // A bad DSN costs the crash reports, never the display: the host runs without them.
  if (Status started = start_crash_reporting(settings, data_dir, *hwid); !started)
    log_error_line("[MAIN] Crash reporting is off: " + started.error);

  // 2. The start-up runtime: one worker per processor.
  asio::thread_pool startup_runtime(std::max(1u, std::thread::hardware_concurrency()));

  // 3. Protocol version: the major number of the host version.
  read_protocol_version();

  // 4. A usable interface package, when one can be had.
  if (!data_dir) stop_host("[ZIPDIST] " + data_dir.error);
  const PackageStore store =
      prepare_package_store(*data_dir, settings, startup_package_services(system, startup_runtime));

  // The local server's answers carry this; the window shows only pages that do.
  Result<std::string> server_proof = make_server_proof();
  if (!server_proof)
    stop_host("[MAIN] Cannot make the local server's proof: " + server_proof.error);

  // 5. The builder with its plugins, the commands and the setup step.
  shell::Builder builder =
      make_builder(settings, *hwid, *data_dir, command_deps(system, store, settings));

  // 6. The application context, on its own thread.
  shell::Context context = build_context(settings);
  builder.updater->config = context.updater;

  // 7. Second manifest check: the package, or the embedded front end. The local
  // server keeps the result for this package file and checks a new one itself.
  LocalSite& site = make_local_site(system, store, context);
  bool usable_package = package_usable(site);

  // 8. The window opens the local interface address.
  open_local_interface(context, settings, *data_dir, *server_proof);

  // 9. One server on port 9768, on threads of its own, started once this is
  // the only instance and before the window asks: the package or the embedded
  // front end, decided on every request. While another program holds the port
  // the window opens anyway and the server keeps trying; once bound, the
  // windows are sent home.
  if (usable_package) log_line("[MAIN] Loading interface from ZIP...");
  std::unique_ptr<KeptLocalServer> local_server;
  builder.before_windows = [&local_server, &site, proof = *server_proof] {
    local_server = start_local_server(site, proof);
  };

  // 10. Run until the application exits.
  run_until_exit(std::move(builder), std::move(context), argc, argv);
}
