/*
 * Stands in for shell::App in tests. Each hook a feature calls adds a one-line description to
 * calls (emit also adds to events), then succeeds, or returns an Error when its refuse_ flag is
 * set. A test sets the public flags, labels and urls first, runs the code under test, then
 * compares calls and events with what it expects. The mutex guards calls, events and windows, so
 * hooks entered from another thread do not corrupt them.
 */
#pragma once
// A double of the shell for tests that need no window: records what the
// features ask of it and refuses what a test tells it to.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/shell.hpp"

namespace talvane::testing {

// Every window it is asked about exists; its hooks run at once on the calling thread.
struct FakeApp : shell::App {
  FakeApp() : shell::App(shell::Context{}, 1) {}
  // Before the members that work on the runtime may still use.
  ~FakeApp() override { stop_async_runtime(); }

  // Bound after the base is constructed, so a test can adjust the context that features read
  // through this reference.
  shell::Context& ctx = mutable_context();
  std::vector<std::string> labels{"main"};
  // Both url_impl and home_url_impl read this map, so a window's current and home URL match unless
  // a test changes one. operator[] turns an unknown label into an empty URL, not an error.
  std::map<std::string, std::string> urls{{"main", "http://localhost:9768/index.html"}};
  // Each refuse_ flag makes its hook return an Error only after the call is recorded, so a refused
  // call still appears in calls.
  bool refuse_eval = false;
  bool refuse_url = false;
  bool refuse_close = false;
  bool refuse_create = false;
  bool refuse_reload = false;
  bool refuse_terminate = false;
  bool refuse_home = false;
  bool responsive = true;

  std::mutex mutex;
  std::vector<std::string> calls;  // "eval main 1+1", "reload main", "close main", ...
  std::vector<std::pair<std::string, shell::Json>> events;
  // Filled on demand by find_window_impl. std::map keeps node addresses stable, so a returned
  // pointer stays valid after later insertions.
  std::map<std::string, shell::Window> windows;

  void record(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }

 protected:
  void run_on_ui_impl(const std::function<void()>& work) override { work(); }
  void post_to_ui_impl(std::function<void()> work) override { work(); }
  // Never returns null: any label gets a window, created on first lookup and relabelled on each
  // one.
  shell::Window* find_window_impl(const std::string& label) override {
    std::lock_guard lock(mutex);
    shell::Window& window = windows[label];
    window.label = label;
    return &window;
  }
  std::vector<std::string> window_labels_impl() override { return labels; }
  // Records the request but adds neither a label nor a window.
  Status open_window_impl(const shell::WindowConfig& config, const std::string& url) override {
    record("create " + config.label + " " + url);
    return refuse_create ? Status(Error{"create refused"}) : Status();
  }
  Status eval_impl(shell::Window& window, const std::string& script) override {
    record("eval " + window.label + " " + script);
    return refuse_eval ? Status(Error{"eval refused"}) : Status();
  }
  Result<std::string> url_impl(shell::Window& window) override {
    record("url " + window.label);
    if (refuse_url) return Error{"no url"};
    return urls[window.label];
  }
  Status close_impl(shell::Window& window) override {
    record("close " + window.label);
    return refuse_close ? Status(Error{"close refused"}) : Status();
  }
  Status reload_impl(shell::Window& window) override {
    record("reload " + window.label);
    return refuse_reload ? Status(Error{"reload refused"}) : Status();
  }
  bool is_responsive_impl(shell::Window&) override { return responsive; }
  Status terminate_web_process_impl(shell::Window& window) override {
    record("terminate " + window.label);
    return refuse_terminate ? Status(Error{"terminate refused"}) : Status();
  }
  Result<std::string> home_url_impl(shell::Window& window) override {
    record("home " + window.label);
    if (refuse_home) return Error{"no home"};
    return urls[window.label];
  }
  // Always succeeds and echoes the operation name as a JSON string.
  Result<shell::Json> window_op_impl(shell::Window& window, const std::string& op,
                                     const shell::Json& args) override {
    record("window " + window.label + " " + op + " " + args.dump());
    return shell::Json(op);
  }
  // Calls done with success before returning; no flag refuses it.
  void clear_browsing_data_impl(shell::Window& window, std::function<void(Status)> done) override {
    record("clear " + window.label);
    done(Status());
  }
  // Locks directly instead of calling record, so calls and events are appended under one lock and
  // stay in step.
  void emit_impl(const std::string& event, const shell::Json& payload) override {
    std::lock_guard lock(mutex);
    calls.push_back("emit " + event + " " + payload.dump());
    events.emplace_back(event, payload);
  }
};

}  // namespace talvane::testing
