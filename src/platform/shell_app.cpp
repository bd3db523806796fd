// The application's public operations: each finds its window once, on the UI
// thread, and hands it to the backend's hook.
#include <utility>

#include "platform/shell.hpp"

namespace talvane::shell {
namespace {

// The Error converts into a Status or any Result, so each hook's return type can carry it.
Error<> window_not_found(const std::string& label) {
  return Error{"window \"" + label + "\" not found"};
}

}  // namespace

App::App(Context context, std::optional<std::size_t> runtime_threads)
    : context_(std::move(context)), runtime_threads_(runtime_threads) {}

// The optional lets T lack a default constructor. Capturing by reference relies on run_on_ui_impl
// returning only after work ran.
template <class T>
T App::on_ui(const std::function<T()>& work) {
  std::optional<T> out;
  run_on_ui_impl([&] { out.emplace(work()); });
  return std::move(*out);
}

// The lookup and the operation run in one UI-thread task, so a window found here still exists when
// op uses it.
template <class T>
T App::with_window(const std::string& label, const std::function<T(Window&)>& op) {
  return on_ui<T>([&]() -> T {
    Window* window = find_window_impl(label);
    if (!window) return window_not_found(label);
    return op(*window);
  });
}

std::vector<std::string> App::window_labels() {
  return on_ui<std::vector<std::string>>([this] { return window_labels_impl(); });
}

Status App::eval(const std::string& label, const std::string& script) {
  return with_window<Status>(label, [&](Window& window) { return eval_impl(window, script); });
}

Result<std::string> App::url(const std::string& label) {
  return with_window<Result<std::string>>(label, [&](Window& window) { return url_impl(window); });
}

Status App::close(const std::string& label) {
  return with_window<Status>(label, [&](Window& window) { return close_impl(window); });
}

Status App::reload(const std::string& label) {
  return with_window<Status>(label, [&](Window& window) { return reload_impl(window); });
}

bool App::is_responsive(const std::string& label) {
  return on_ui<bool>([&] {
    Window* window = find_window_impl(label);
    return !window || is_responsive_impl(*window);
  });
}

Status App::terminate_web_process(const std::string& label) {
  return with_window<Status>(label,
                             [&](Window& window) { return terminate_web_process_impl(window); });
}

Result<std::string> App::home_url(const std::string& label) {
  return with_window<Result<std::string>>(label,
                                          [&](Window& window) { return home_url_impl(window); });
}

// No window is looked up. A fresh WindowConfig keeps every default, with only the label replaced
// and the page given by `url`.
Status App::create_window(const std::string& label, const std::string& url) {
  return on_ui<Status>([&] {
    WindowConfig config;  // the shell's defaults
    config.label = label;
    return open_window_impl(config, url);
  });
}

Result<Json> App::window_op(const std::string& label, const std::string& op, const Json& args) {
  return with_window<Result<Json>>(
      label, [&](Window& window) { return window_op_impl(window, op, args); });
}

// Posted rather than run and waited on, since `done` is called later. label and done are copied
// into the task, and even a missing window is reported through `done` on the UI thread.
void App::clear_browsing_data(const std::string& label, std::function<void(Status)> done) {
  post_to_ui_impl([this, label, done = std::move(done)]() mutable {
    Window* window = find_window_impl(label);
    if (!window) return done(window_not_found(label));
    clear_browsing_data_impl(*window, std::move(done));
  });
}

// Blocks until emit_impl ran, so the referenced event and payload outlive their use.
void App::emit(const std::string& event, const Json& payload) {
  run_on_ui_impl([&] { emit_impl(event, payload); });
}

// call_once makes concurrent first callers share a single pool. An empty runtime_threads_ gives
// asio's default size.
asio::thread_pool& App::async_runtime() {
  std::call_once(runtime_once_, [this] {
    runtime_ = runtime_threads_ ? std::make_unique<asio::thread_pool>(*runtime_threads_)
                                : std::make_unique<asio::thread_pool>();
  });
  return *runtime_;
}

// A runtime that was never asked for was never created, so there is nothing to stop.
void App::stop_async_runtime() {
  if (!runtime_) return;
  runtime_->stop();
  runtime_->join();
}

// Stops at the first window that fails to open. Windows opened before it stay open.
Status App::open_start_windows() {
  for (const WindowConfig& config : context_.windows) {
    if (!config.create_at_start) continue;
    if (Status opened = open_window_impl(config, resolve_page(context_.frontend, config.page));
        !opened)
      return opened;
  }
  return {};
}

}  // namespace talvane::shell
