#pragma once
// A double of the shell for tests that need no window: records what the
// features ask of it and refuses what a test tells it to.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/shell.hpp"

namespace talvane::testing {

struct FakeApp : shell::App {
  shell::Context ctx;
  std::vector<std::string> labels{"main"};
  std::map<std::string, std::string> urls{{"main", "http://localhost:9768/index.html"}};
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
  asio::thread_pool runtime{1};

  void record(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }

  const shell::Context& context() const override { return ctx; }
  std::vector<std::string> window_labels() override { return labels; }
  Status eval(const std::string& label, const std::string& script) override {
    record("eval " + label + " " + script);
    return refuse_eval ? Status::failure("eval refused") : Status::success();
  }
  Result<std::string> url(const std::string& label) override {
    record("url " + label);
    if (refuse_url) return Result<std::string>::failure("no url");
    return Result<std::string>::success(urls[label]);
  }
  Status close(const std::string& label) override {
    record("close " + label);
    return refuse_close ? Status::failure("close refused") : Status::success();
  }
  Status reload(const std::string& label) override {
    record("reload " + label);
    return refuse_reload ? Status::failure("reload refused") : Status::success();
  }
  bool is_responsive(const std::string&) override { return responsive; }
  Status terminate_web_process(const std::string& label) override {
    record("terminate " + label);
    return refuse_terminate ? Status::failure("terminate refused") : Status::success();
  }
  Result<std::string> home_url(const std::string& label) override {
    record("home " + label);
    if (refuse_home) return Result<std::string>::failure("no home");
    return Result<std::string>::success(urls[label]);
  }
  Status create_window(const std::string& label, const std::string& url) override {
    record("create " + label + " " + url);
    return refuse_create ? Status::failure("create refused") : Status::success();
  }
  Result<shell::Json> window_op(const std::string& label, const std::string& op,
                                const shell::Json& args) override {
    record("window " + label + " " + op + " " + args.dump());
    return Result<shell::Json>::success(op);
  }
  void clear_browsing_data(const std::string& label, std::function<void(Status)> done) override {
    record("clear " + label);
    done(Status::success());
  }
  void emit(const std::string& event, const shell::Json& payload) override {
    std::lock_guard lock(mutex);
    calls.push_back("emit " + event + " " + payload.dump());
    events.emplace_back(event, payload);
  }
  asio::thread_pool& async_runtime() override { return runtime; }
};

}  // namespace talvane::testing
