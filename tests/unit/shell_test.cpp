// The shell's backend-independent parts: permissions, bridge routing, headers,
// the application context, the embedded front end and the bridge script.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "app_config.hpp"
#include "fake_app.hpp"
#include "platform/bridge_script.hpp"
#include "platform/machine_id.hpp"
#include "platform/rendering.hpp"
#include "settings.hpp"
#include "support/http_client.hpp"
#include "support/embedded_assets.hpp"

namespace talvane {
namespace {

using shell::Json;
using testing::FakeApp;

// Dispatches one bridge message as if it came from the page in window `label` and returns what the
// reply callback delivered. The callback must run before dispatch returns, because `answer` is a
// local captured by reference and read right after the call.
Result<Json> send(FakeApp& app, Json message, const std::string& label = "main") {
  // Preset failure, so a dispatch that never calls back reads as a failed answer rather than as a
  // default-constructed success.
  Result<Json> answer = Result<Json>::failure("no answer");
  shell::dispatch_bridge_message(app, {}, label, message, [&](Result<Json> r) { answer = r; });
  return answer;
}

// With default settings the context carries the fixed product data, exactly one window with the
// listed geometry and flags, and an updater with no endpoint configured.
TEST(AppContext, DescribesTheProduct) {
  Result<shell::Context> context = make_app_context(Settings{});
  ASSERT_TRUE(context) << context.error;
  EXPECT_EQ(context->product_name, "talvane");
  EXPECT_EQ(context->identifier, "hu.velmorin.talvane");
  EXPECT_EQ(context->version, "2.0.0");
  ASSERT_EQ(context->windows.size(), 1u);
  const shell::WindowConfig& main = context->windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.title, "Ervalda");
  EXPECT_EQ(main.width, 1280.0);
  EXPECT_EQ(main.height, 720.0);
  EXPECT_FALSE(main.fullscreen);
  EXPECT_TRUE(main.resizable && main.closable && main.decorations && main.visible);
  EXPECT_EQ(context->updater.windows_install_mode, "quiet");
  EXPECT_TRUE(context->updater.endpoints.empty());
  // The front end is expected at this loopback address and port, which the Shell tests below use
  // as their front-end address too.
  EXPECT_EQ(local_interface_address(), "http://localhost:9768/index.html");
}

// Granted operations succeed and reach the fake app; denied ones fail with an error naming
// `kind.op`; an unknown kind or a non-object message is rejected as malformed before any
// permission check.
TEST(Permissions, PagesGetTheGrantedOperationsOnly) {
  FakeApp app;
  app.ctx = *make_app_context(Settings{});
  // One bridge message, whether it should succeed, and a piece of the expected error text (unused
  // when `ok` is true).
  struct Case {
    Json message;
    bool ok;
    std::string error;
  };
  // The first six are granted to window "main"; close, setTitle and print are not; "shell" is not
  // a kind the bridge knows; a bare array is not a message at all.
  const std::vector<Case> cases = {
      {{{"kind", "window"}, {"op", "setFullscreen"}, {"args", {{"on", true}}}}, true, ""},
      {{{"kind", "window"}, {"op", "setCursorVisible"}, {"args", {{"on", false}}}}, true, ""},
      {{{"kind", "window"}, {"op", "setFocus"}}, true, ""},
      {{{"kind", "window"}, {"op", "setAlwaysOnTop"}, {"args", {{"on", true}}}}, true, ""},
      {{{"kind", "window"}, {"op", "isFullscreen"}}, true, ""},
      {{{"kind", "webview"}, {"op", "clearAllBrowsingData"}}, true, ""},
      {{{"kind", "window"}, {"op", "close"}},
       false,
       "window.close not allowed: the permission table of window \"main\" does not grant it"},
      {{{"kind", "window"}, {"op", "setTitle"}}, false, "window.setTitle not allowed"},
      {{{"kind", "webview"}, {"op", "print"}}, false, "webview.print not allowed"},
      {{{"kind", "shell"}, {"op", "execute"}}, false, "malformed bridge message"},
      {Json::array(), false, "malformed bridge message"},
  };
  // Every case runs against the same app, so `app.calls` accumulates across the loop and is
  // checked once at the end.
  for (const Case& c : cases) {
    Result<Json> answer = send(app, c.message);
    // The message and the error are streamed into the failure output so a failing case names
    // itself.
    EXPECT_EQ(bool(answer), c.ok) << c.message.dump() << " " << answer.error;
    if (!c.ok) {
      // A substring match: only the close case pins the full wording; the others check the
      // `kind.op not allowed` prefix.
      EXPECT_NE(answer.error.find(c.error), std::string::npos) << answer.error;
    }
  }
  // The same grant does not reach another window.
  EXPECT_FALSE(send(app, {{"kind", "window"}, {"op", "setFocus"}}, "other"));
  // Exactly the six granted operations reached the app, in order, and nothing from the "other"
  // window. A message without `args` is forwarded with `{}`, and clearAllBrowsingData shows up as
  // "clear main".
  EXPECT_EQ(app.calls, (std::vector<std::string>{"window main setFullscreen {\"on\":true}",
                                                 "window main setCursorVisible {\"on\":false}",
                                                 "window main setFocus {}",
                                                 "window main setAlwaysOnTop {\"on\":true}",
                                                 "window main isFullscreen {}", "clear main"}));
}

// App queries answer from the context, listen succeeds, and emit needs an event name; only a
// well-formed emit is recorded.
TEST(Bridge, AppQueriesAndEvents) {
  FakeApp app;
  app.ctx = *make_app_context(Settings{});
  EXPECT_EQ(*send(app, {{"kind", "app"}, {"op", "getVersion"}}), "2.0.0");
  EXPECT_EQ(*send(app, {{"kind", "app"}, {"op", "getIdentifier"}}), "hu.velmorin.talvane");
  EXPECT_TRUE(send(app, {{"kind", "event"}, {"op", "listen"}, {"event", "update:completed"}}));
  EXPECT_TRUE(send(app, {{"kind", "event"}, {"op", "emit"}, {"event", "x:y"}, {"payload", 7}}));
  EXPECT_FALSE(send(app, {{"kind", "event"}, {"op", "emit"}}));
  // Neither the listen nor the emit without a name adds to `app.events`, so the single entry is
  // the `x:y` emit with payload 7.
  ASSERT_EQ(app.events.size(), 1u);
  EXPECT_EQ(app.events[0], (std::pair<std::string, Json>{"x:y", 7}));
}

// A backend with the windows it opened and nothing else: every hook records
// the window it got, so a test sees which operations reached the backend.
struct OneBackend : shell::App {
  // The context is moved into the base; the second base argument is passed as it stands.
  explicit OneBackend(shell::Context context) : shell::App(std::move(context), 1) {}
  // Stops the base's async runtime in the derived destructor, while the overrides and the vectors
  // below still exist, so no background work runs once they are gone.
  ~OneBackend() override { stop_async_runtime(); }
  // Public entry to the base's start-up path, which opens the windows marked create_at_start.
  Status open() { return open_start_windows(); }

  // Windows in the order they were opened, each holding its label and the URL it was opened with,
  // later returned as its home.
  std::vector<shell::Window> windows;
  // One entry per backend call, "<hook> <label>" (or the bare event name for emit), so a test can
  // see which calls got through.
  std::vector<std::string> hooks;

  // Runs work inline on the calling thread, so every shell call in the test completes before it
  // returns.
  void run_on_ui_impl(const std::function<void()>& work) override { work(); }
  void post_to_ui_impl(std::function<void()> work) override { work(); }
  // Linear search by label. The returned pointer points into `windows` and is valid only until the
  // next open_window_impl grows the vector.
  shell::Window* find_window_impl(const std::string& label) override {
    for (shell::Window& window : windows)
      if (window.label == label) return &window;
    return nullptr;
  }
  // Labels in opening order, which is the order window_labels() is compared against.
  std::vector<std::string> window_labels_impl() override {
    std::vector<std::string> labels;
    for (const shell::Window& window : windows) labels.push_back(window.label);
    return labels;
  }
  // Opening a window writes to `windows` but not to `hooks`, so open and create_window leave no
  // hook entry.
  Status open_window_impl(const shell::WindowConfig& config, const std::string& url) override {
    windows.push_back({config.label, url});
    return {};
  }
  // Records the call and reports success; every hook below funnels through here.
  Status hook(const std::string& name, shell::Window& window) {
    hooks.push_back(name + " " + window.label);
    return {};
  }
  // The script text is ignored; only the fact that eval reached this window is recorded.
  Status eval_impl(shell::Window& w, const std::string&) override { return hook("eval", w); }
  // Reports the URL the window was opened with as its current URL.
  Result<std::string> url_impl(shell::Window& w) override {
    hook("url", w);
    return w.home;
  }
  Status close_impl(shell::Window& w) override { return hook("close", w); }
  Status reload_impl(shell::Window& w) override { return hook("reload", w); }
  // Every known window reports unresponsive, so a true result can only come from the shell's
  // answer for an unknown label.
  bool is_responsive_impl(shell::Window& w) override {
    hook("responsive", w);
    return false;
  }
  Status terminate_web_process_impl(shell::Window& w) override { return hook("terminate", w); }
  Result<std::string> home_url_impl(shell::Window& w) override {
    hook("home", w);
    return w.home;
  }
  // Records only the operation name and answers true for any op.
  Result<Json> window_op_impl(shell::Window& w, const std::string& op, const Json&) override {
    hook(op, w);
    return Json(true);
  }
  // Completes at once, so the done callback has run before clear_browsing_data returns.
  void clear_browsing_data_impl(shell::Window& w, std::function<void(Status)> done) override {
    done(hook("clear", w));
  }
  // Emit is not tied to a window, so only the event name is recorded.
  void emit_impl(const std::string& event, const Json&) override { hooks.push_back(event); }
};

// Every per-window operation looks up its label once in the shell and stops there when it is
// unknown; known labels reach the backend exactly once per call.
TEST(Shell, OperationsFindTheirWindowOnceAndRefuseAnUnknownLabel) {
  shell::Context context;
  // Pages of the windows below resolve against this address.
  context.frontend = "http://localhost:9768/index.html";
  // Builds a config with only the three fields this test relies on.
  auto window = [](std::string label, std::string page, bool at_start) {
    shell::WindowConfig config;
    config.label = std::move(label);
    config.page = std::move(page);
    config.create_at_start = at_start;
    return config;
  };
  // "later" is not opened at start, so only "main" and "side" should exist after open().
  context.windows = {window("main", "index.html", true), window("later", "x.html", false),
                     window("side", "side.html", true)};
  OneBackend app(context);
  ASSERT_TRUE(app.open());
  EXPECT_EQ(app.window_labels(), (std::vector<std::string>{"main", "side"}));
  // The page name replaces the last segment of the front-end address: index.html becomes side.html
  // on the same host and port.
  EXPECT_EQ(*app.home_url("side"), "http://localhost:9768/side.html");

  // Drops the "home side" entry left by the call above, so the check below sees only the ghost
  // calls.
  app.hooks.clear();
  // The exact message every operation must give for an unknown label.
  const std::string missing = "window \"ghost\" not found";
  std::vector<std::string> errors = {app.eval("ghost", "1").error,
                                     app.url("ghost").error,
                                     app.close("ghost").error,
                                     app.reload("ghost").error,
                                     app.terminate_web_process("ghost").error,
                                     app.home_url("ghost").error,
                                     app.window_op("ghost", "isFocused", {}).error};
  // Sentinel: if the callback were never called, the comparison below would fail on "not called".
  std::string cleared = "not called";
  app.clear_browsing_data("ghost", [&](Status status) { cleared = status.error; });
  errors.push_back(cleared);
  for (const std::string& error : errors) EXPECT_EQ(error, missing);
  // An unknown window counts as responsive, so nothing tries to recover a window that does not
  // exist.
  EXPECT_TRUE(app.is_responsive("ghost"));  // nothing there to be stuck
  // None of the ghost calls reached a backend hook.
  EXPECT_TRUE(app.hooks.empty());

  EXPECT_TRUE(app.eval("main", "1"));
  EXPECT_TRUE(app.reload("side"));
  // The backend's false comes through unchanged for a known window.
  EXPECT_FALSE(app.is_responsive("main"));
  EXPECT_EQ(*app.window_op("main", "isFocused", {}), true);
  app.clear_browsing_data("side", [&](Status status) { cleared = status ? "ok" : status.error; });
  EXPECT_EQ(cleared, "ok");
  app.emit("x:y", nullptr);
  // create_window takes a full URL and opens it as given, without resolving it against the front
  // end.
  EXPECT_TRUE(app.create_window("extra", "https://example.org/"));
  EXPECT_EQ(*app.url("extra"), "https://example.org/");
  // One entry per call, in call order; opening "extra" added none, and the url call shows it was
  // found by label.
  EXPECT_EQ(app.hooks,
            (std::vector<std::string>{"eval main", "reload side", "responsive main",
                                      "isFocused main", "clear side", "x:y", "url extra"}));
}

// A URL with a file path has its last segment replaced, a bare origin gets a slash, and a path
// ending in a slash gets the page appended. A plain filesystem path is returned unchanged,
// whatever the page.
TEST(Shell, PagesResolveBesideTheFrontEndAddress) {
  EXPECT_EQ(shell::resolve_page("http://localhost:9768/index.html", "side.html"),
            "http://localhost:9768/side.html");
  EXPECT_EQ(shell::resolve_page("http://localhost:9768", "index.html"),
            "http://localhost:9768/index.html");
  EXPECT_EQ(shell::resolve_page("http://localhost:9768/app/", "index.html"),
            "http://localhost:9768/app/index.html");
  EXPECT_EQ(shell::resolve_page("/opt/front-end", "index.html"), "/opt/front-end");
}

// Both scripts must embed values as JSON string literals, so quotes are escaped; the token may
// appear only in the relay, never in the page script.
TEST(Bridge, ScriptsCarryOriginAndLabelAsJsonTextAndTheTokenOnlyInTheRelay) {
  shell::BridgeScripts scripts =
      shell::bridge_scripts("http://localhost:9768", "t0k\"en", "ma\"in");
  EXPECT_NE(scripts.page.find("window.location.origin !== \"http://localhost:9768\""),
            std::string::npos);
  EXPECT_NE(scripts.page.find("label: \"ma\\\"in\""), std::string::npos);
  // No part of the token may leak into the page script.
  EXPECT_EQ(scripts.page.find("t0k"), std::string::npos);
  EXPECT_NE(scripts.relay.find("const ORIGIN = \"http://localhost:9768\""), std::string::npos);
  EXPECT_NE(scripts.relay.find("const TOKEN = \"t0k\\\"en\""), std::string::npos);
  // Every template placeholder in both scripts must be replaced.
  for (const std::string* script : {&scripts.page, &scripts.relay}) {
    EXPECT_EQ(script->find("@ORIGIN@"), std::string::npos);
    EXPECT_EQ(script->find("@TOKEN@"), std::string::npos);
    EXPECT_EQ(script->find("@LABEL@"), std::string::npos);
  }
  // The event script calls the page's hook only if it exists, passing the JSON-escaped name and
  // the compact JSON payload.
  EXPECT_EQ(shell::bridge_event_script("a\"b", Json{{"x", 1}}),
            "globalThis.__talvaneEvent && globalThis.__talvaneEvent(\"a\\\"b\", {\"x\":1});");
}

// origin_of keeps scheme, host and port and drops the path; a URL with user info or a file URL has
// no origin. Header checks reject CR/LF in values, a space in names and an empty name.
TEST(Shell, OriginsAndHeaders) {
  EXPECT_EQ(shell::origin_of("http://localhost:9768/index.html"), "http://localhost:9768");
  EXPECT_EQ(shell::origin_of("https://example.org"), "https://example.org");
  EXPECT_EQ(shell::origin_of("http://evil@localhost:9768/"), std::nullopt);
  EXPECT_EQ(shell::origin_of("file:///etc/passwd"), std::nullopt);
  EXPECT_TRUE(check_http_header({"X-Talvane-Device-Id", "abc"}));
  // Parentheses, semicolons and question marks are all accepted in a header value.
  EXPECT_TRUE(check_http_header({"User-Agent", "Talvane (WebView;?client=crab)"}));
  EXPECT_FALSE(check_http_header({"Authorization", "key\r\nX-Injected: 1"}));
  EXPECT_FALSE(check_http_header({"Bad Name", "x"}));
  EXPECT_FALSE(check_http_header({"", "x"}));
}

// Assets are found by their absolute path and returned decompressed; a path without the leading
// slash is not found.
TEST(EmbeddedFrontEnd, ServesDecompressedAssetsByPath) {
  std::optional<std::string> page = find_embedded_asset("/index.html");
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("embedded page"), std::string::npos);
  EXPECT_EQ(*find_embedded_asset("/assets/app.js"), "console.log(\"unit asset\");\n");
  EXPECT_FALSE(find_embedded_asset("/missing.js"));
  EXPECT_FALSE(find_embedded_asset("index.html"));
  for (const EmbeddedAsset& asset : embedded_front_end())
    EXPECT_LT(asset.compressed.size(), 200u) << asset.path;  // stored compressed
}

// Registry text is UTF-16; trailing NULs are trimmed, in multi-string mode inner NULs become
// newlines, and surrogate pairs become four-byte UTF-8.
TEST(MachineId, RegistryTextBecomesUtf8) {
  using namespace std::string_literals;
  struct Case {
    std::u16string data;
    bool multi;
    std::string text;
  };
  // The last two cases hold an unpaired high and an unpaired low surrogate; each must become the
  // same three-byte replacement sequence rather than end the conversion.
  const std::vector<Case> cases = {
      {u"3d1219c7-c4c5\0\0"s, false, "3d1219c7-c4c5"},
      {u"a\0b\0\0"s, true, "a\nb"},
      {u"caf\u00e9", false, "caf\xc3\xa9"},
      {u"\U0001F600", false, "\xf0\x9f\x98\x80"},
      {std::u16string{u'x', char16_t(0xD800), u'y'}, false, "x\xef\xbf\xbdy"},
      {std::u16string{char16_t(0xDC00)}, false, "\xef\xbf\xbd"},
  };
  for (const Case& c : cases) EXPECT_EQ(registry_text_to_utf8(c.data, c.multi), c.text);
}

// Settings come from the file, then the environment per key; nothing is required, and bad values
// give warnings instead of failures.
TEST(Settings, EnvironmentOverridesTheFileAndNothingIsRequired) {
  auto dir = std::filesystem::temp_directory_path() / "talvane-settings-test";
  std::filesystem::create_directories(dir);
  // sentry_dsn is a number here, to provoke the one warning checked below.
  std::ofstream(dir / "settings.json")
      << R"({"server_url": "https://file.example/", "server_key": "fromfile", "client_kind": "kiosk", "sentry_dsn": 5, "ca_file": "/file/ca.pem"})";
  std::map<std::string, std::string> env = {{"TALVANE_SERVER_KEY", "fromenv"}};
  // The lookup captures `env` by reference, so the entry added later is seen by the same source.
  SettingsSource source{[&](const std::string& name) -> std::optional<std::string> {
                          auto it = env.find(name);
                          if (it == env.end()) return std::nullopt;
                          return it->second;
                        },
                        dir / "settings.json"};
  LoadedSettings loaded = load_settings(source);
  // The trailing slash from the file is dropped.
  EXPECT_EQ(loaded.settings.server_url, "https://file.example");
  EXPECT_EQ(loaded.settings.server_key, "fromenv");
  EXPECT_EQ(loaded.settings.ca_file, "/file/ca.pem");
  EXPECT_EQ(loaded.settings.updater_endpoint,
            "https://file.example/updates/kiosk/{{target}}/{{arch}}/{{current_version}}");
  EXPECT_EQ(loaded.warnings.size(), 1u);  // sentry_dsn is not a string
  // An environment value overrides the file for ca_file as well.
  env["TALVANE_CA_FILE"] = "/env/ca.pem";
  EXPECT_EQ(load_settings(source).settings.ca_file, "/env/ca.pem");

  // An unparsable file yields empty settings and a single warning, not an error.
  std::ofstream(dir / "settings.json") << "{not json";
  loaded = load_settings(source);
  EXPECT_EQ(loaded.settings.server_url, "");
  EXPECT_EQ(loaded.warnings.size(), 1u);

  // A source with no lookup and no file gives empty settings and no warnings.
  LoadedSettings empty = load_settings(SettingsSource{});
  EXPECT_TRUE(empty.settings.server_url.empty() && empty.warnings.empty());
  std::filesystem::remove_all(dir);
}

// Empty, "auto", "always" and "never" pass through unchanged without a warning; anything else,
// including a different case, becomes "auto" with a warning quoting the value.
TEST(Settings, HardwareAccelerationIsAutoAlwaysOrNever) {
  for (const char* known : {"", "auto", "always", "never"}) {
    // The lambda captures `known` by reference; it is only called inside this iteration, while
    // `known` holds the current value.
    SettingsSource source{[&](const std::string& name) -> std::optional<std::string> {
                            if (name == "TALVANE_HARDWARE_ACCELERATION") return known;
                            return std::nullopt;
                          },
                          std::nullopt};
    LoadedSettings loaded = load_settings(source);
    EXPECT_EQ(loaded.settings.hardware_acceleration, known);
    EXPECT_TRUE(loaded.warnings.empty()) << known;
  }
  SettingsSource typo{[](const std::string& name) -> std::optional<std::string> {
                        if (name == "TALVANE_HARDWARE_ACCELERATION") return "Never";
                        return std::nullopt;
                      },
                      std::nullopt};
  LoadedSettings loaded = load_settings(typo);
  EXPECT_EQ(loaded.settings.hardware_acceleration, "auto");
  ASSERT_EQ(loaded.warnings.size(), 1u);
  EXPECT_NE(loaded.warnings[0].find("\"Never\""), std::string::npos);
}

// max_download_mb is a whole number from 1 to 65536, given as a JSON number or a numeric string;
// the environment wins over the file; anything else keeps 256 MiB and warns once.
TEST(Settings, MaxDownloadIsAWholeNumberOfMiBOrTheDefault) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  auto dir = std::filesystem::temp_directory_path() / "talvane-settings-download-test";
  std::filesystem::create_directories(dir);
  struct Case {
    std::optional<std::string> file;  // the JSON value of max_download_mb, as written
    std::optional<std::string> env;
    std::uint64_t bytes;
    bool warned;
  };
  // For example, env "32" over file "512" gives 32 × 1048576 = 33554432 bytes, and the top value
  // 65536 gives 2^36 bytes; 65537, fractions, signs, units, padding and JSON non-numbers all fall
  // back.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 256 * kMiB, false},
      {"512", std::nullopt, 512 * kMiB, false},
      {"\"64\"", std::nullopt, 64 * kMiB, false},
      {"512", "32", 32 * kMiB, false},
      {std::nullopt, "1", kMiB, false},
      {std::nullopt, "65536", 65536 * kMiB, false},
      {std::nullopt, "0", 256 * kMiB, true},
      {std::nullopt, "65537", 256 * kMiB, true},
      {std::nullopt, "-5", 256 * kMiB, true},
      {std::nullopt, "12MB", 256 * kMiB, true},
      {std::nullopt, " 12", 256 * kMiB, true},
      {std::nullopt, "", 256 * kMiB, true},
      {std::nullopt, "99999999999999999999999", 256 * kMiB, true},
      {"1.5", std::nullopt, 256 * kMiB, true},
      {"-1", std::nullopt, 256 * kMiB, true},
      {"true", std::nullopt, 256 * kMiB, true},
      {"null", std::nullopt, 256 * kMiB, true},
      {"\"\\n[MAIN] forged\"", std::nullopt, 256 * kMiB, true},
  };
  for (const Case& c : cases) {
    // Labels each case by its file value and its environment value.
    SCOPED_TRACE(c.file.value_or("(no file value)") + " / " + c.env.value_or("(no env)"));
    // trunc rewrites the file for every case; with no file value the file is an empty object, so
    // only the environment or the default applies.
    std::ofstream(dir / "settings.json", std::ios::trunc)
        << (c.file ? R"({"max_download_mb": )" + *c.file + "}" : std::string("{}"));
    // Returns the case's environment value for this one variable, including nullopt for "not set".
    SettingsSource source{[&](const std::string& name) -> std::optional<std::string> {
                            if (name == "TALVANE_MAX_DOWNLOAD_MB") return c.env;
                            return std::nullopt;
                          },
                          dir / "settings.json"};
    LoadedSettings loaded = load_settings(source);
    EXPECT_EQ(loaded.settings.max_download_bytes, c.bytes);
    ASSERT_EQ(loaded.warnings.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      // rfind at position 0 is a starts-with test: the warning begins with the quoted value.
      EXPECT_EQ(loaded.warnings[0].rfind("setting max_download_mb is \"", 0), 0u);
      EXPECT_NE(loaded.warnings[0].find("; 256 MiB is used"), std::string::npos)
          << loaded.warnings[0];
      // The escaped newline in the last file case must not come out as a real line break in the
      // warning.
      EXPECT_EQ(loaded.warnings[0].find('\n'), std::string::npos) << loaded.warnings[0];
    }
  }
  std::filesystem::remove_all(dir);
}

// max_build_mb is a separate limit with a default of 200 MiB, from file or environment, and
// setting it leaves max_download_bytes untouched.
TEST(Settings, MaxBuildIsItsOwnLimit) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  auto dir = std::filesystem::temp_directory_path() / "talvane-settings-build-test";
  std::filesystem::create_directories(dir);
  struct Case {
    // Written to settings.json as is, so each case controls the whole file.
    std::string file;  // the settings file's text
    std::optional<std::string> env;
    std::uint64_t build_bytes;
    std::uint64_t download_bytes;
    std::string warning;  // empty: none
  };
  // Env "50" overrides the file's 300; "0" and a string with a unit fall back to 200 MiB with a
  // warning.
  const std::vector<Case> cases = {
      {"{}", std::nullopt, 200 * kMiB, 256 * kMiB, ""},
      {R"({"max_download_mb": 10})", std::nullopt, 200 * kMiB, 10 * kMiB, ""},
      {R"({"max_build_mb": 300})", std::nullopt, 300 * kMiB, 256 * kMiB, ""},
      {R"({"max_build_mb": 300})", "50", 50 * kMiB, 256 * kMiB, ""},
      {"{}", "0", 200 * kMiB, 256 * kMiB, "setting max_build_mb is \"0\""},
      {R"({"max_build_mb": "1 GiB"})", std::nullopt, 200 * kMiB, 256 * kMiB, "; 200 MiB is used"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " / " + c.env.value_or("(no env)"));
    std::ofstream(dir / "settings.json", std::ios::trunc) << c.file;
    SettingsSource source{[&](const std::string& name) -> std::optional<std::string> {
                            if (name == "TALVANE_MAX_BUILD_MB") return c.env;
                            return std::nullopt;
                          },
                          dir / "settings.json"};
    LoadedSettings loaded = load_settings(source);
    EXPECT_EQ(loaded.settings.max_build_bytes, c.build_bytes);
    EXPECT_EQ(loaded.settings.max_download_bytes, c.download_bytes);
    ASSERT_EQ(loaded.warnings.size(), c.warning.empty() ? 0u : 1u);
    if (!c.warning.empty()) {
      EXPECT_NE(loaded.warnings[0].find(c.warning), std::string::npos) << loaded.warnings[0];
    }
  }
  std::filesystem::remove_all(dir);
}

// A render node decides acceleration in automatic mode; "always" and "never" override the GPU
// check.
TEST(Rendering, AccelerationFollowsTheSettingAndOtherwiseTheGpu) {
  using shell::Acceleration;
  auto dri = std::filesystem::temp_directory_path() / "talvane-dri-test";
  // Removed first, so the folder is absent for the first check even if an earlier run left it
  // behind.
  std::filesystem::remove_all(dri);
  EXPECT_FALSE(shell::has_render_node(dri));  // no folder: a machine without DRM
  std::filesystem::create_directories(dri);
  // The temporary stream creates an empty file; a card node without a render node must not count.
  std::ofstream(dri / "card0");  // a display controller alone renders nothing
  EXPECT_FALSE(shell::has_render_node(dri));
  std::ofstream(dri / "renderD128");
  EXPECT_TRUE(shell::has_render_node(dri));
  std::filesystem::remove_all(dri);

  // Automatic follows the render-node result; always and never ignore it.
  EXPECT_TRUE(shell::use_acceleration(Acceleration::automatic, true));
  EXPECT_FALSE(shell::use_acceleration(Acceleration::automatic, false));
  EXPECT_TRUE(shell::use_acceleration(Acceleration::always, false));
  EXPECT_FALSE(shell::use_acceleration(Acceleration::never, true));
}

}  // namespace
}  // namespace talvane
