#include "platform/crash_report.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/http_client.hpp"
#include "support/log.hpp"

namespace talvane {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr char kClientName[] = "talvane-native/1.0";
constexpr char kSdkName[] = "talvane.native";
constexpr char kSdkVersion[] = "1.0";
constexpr size_t kQueueCapacity = 100;
constexpr auto kSendLimit = 30s;
constexpr auto kConnectLimit = 10s;
constexpr auto kTerminateSendLimit = 2s;  // the process is dying; do not hold it long
constexpr auto kReplaceFlushLimit = 2s;

// ---- DSN -------------------------------------------------------------------------------------

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string auth_header(const SentryDsn& dsn) {
  std::string value = "Sentry sentry_version=7, sentry_client=" + std::string(kClientName) +
                      ", sentry_key=" + dsn.public_key;
  if (!dsn.secret_key.empty()) value += ", sentry_secret=" + dsn.secret_key;
  return value;
}

// ---- Events and envelopes --------------------------------------------------------------------

std::string new_event_id() {
  static std::mutex mutex;
  static std::random_device source;
  std::array<unsigned char, 16> bytes;
  {
    std::lock_guard lock(mutex);
    for (size_t i = 0; i < bytes.size(); i += 4) {
      const unsigned value = source();
      std::memcpy(&bytes[i], &value, 4);
    }
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // UUID version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 0x0f];
  }
  return id;
}

std::string rfc3339(std::chrono::system_clock::time_point time) {
  const auto since_epoch = time.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds);
  const time_t whole = static_cast<time_t>(seconds.count());
  tm parts{};
  gmtime_r(&whole, &parts);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<int>(millis.count()));
  return text;
}

const char* level_name(CrashLevel level) {
  switch (level) {
    case CrashLevel::debug:
      return "debug";
    case CrashLevel::info:
      return "info";
    case CrashLevel::warning:
      return "warning";
    case CrashLevel::error:
      return "error";
    case CrashLevel::fatal:
      return "fatal";
  }
  return "error";
}

json make_event(CrashLevel level, std::chrono::system_clock::time_point time,
                const std::string& release, const std::string& user_id) {
  json event = {
      {"event_id", new_event_id()}, {"timestamp", rfc3339(time)},
      {"platform", "native"},       {"level", level_name(level)},
      {"release", release},         {"sdk", {{"name", kSdkName}, {"version", kSdkVersion}}}};
  if (!user_id.empty()) event["user"] = {{"id", user_id}};
  return event;
}

json exception_value(const std::string& type, const std::string& value,
                     const json& mechanism = nullptr) {
  json entry = {{"type", type.empty() ? "Error" : type}, {"value", value}};
  if (!mechanism.is_null()) entry["mechanism"] = mechanism;
  return entry;
}

// Texts from outside (an exception's what(), an error text) need not be valid UTF-8.
std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string make_envelope(const json& event) {
  const std::string payload = dump(event);
  const json header = {{"event_id", event.value("event_id", "")},
                       {"sent_at", rfc3339(std::chrono::system_clock::now())}};
  const json item = {{"type", "event"}, {"length", payload.size()}};
  return dump(header) + "\n" + dump(item) + "\n" + payload + "\n";
}

// ---- Delivery --------------------------------------------------------------------------------

enum class Delivery { taken, refused, failed };

Delivery deliver(const std::string& url, const std::string& auth, const std::string& envelope,
                 std::chrono::milliseconds limit, std::function<bool()> cancel) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/x-sentry-envelope"},
                     {"X-Sentry-Auth", auth},
                     {"User-Agent", kClientName}};
  request.body = envelope;
  request.follow_redirects = false;
  request.connect_timeout = std::min<std::chrono::milliseconds>(limit, kConnectLimit);
  request.total_timeout = limit;
  request.cancel = std::move(cancel);
  const Result<HttpResponse> response = http_send(request);
  if (!response) {
    log_error_line("[CRASH] Sending a report failed: " + response.error);
    return Delivery::failed;
  }
  if (response->status >= 200 && response->status < 300) return Delivery::taken;
  log_error_line("[CRASH] The crash-report service answered HTTP " +
                 std::to_string(response->status));
  // A request error other than rate limiting will not be accepted later either.
  const bool final = response->status >= 400 && response->status < 500 && response->status != 429;
  return final ? Delivery::refused : Delivery::failed;
}

// ---- The client ------------------------------------------------------------------------------

struct Outgoing {
  std::string envelope;
  fs::path record;  // deleted once the service has answered for it; empty for live events
};

struct Client {
  std::string url;
  std::string auth;
  std::string release;
  fs::path pending_dir;  // empty when records cannot be kept

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Outgoing> queue;
  bool sending = false;
  bool stopping = false;
  bool dropping = false;  // the queue overflowed and the drop was logged
  std::string user_id;
  std::atomic<bool> cancel{false};
  std::thread worker;
};

std::mutex client_mutex;

// Never destroyed: the background thread may outlive static destruction at exit.
std::shared_ptr<Client>& client_slot() {
  static auto* slot = new std::shared_ptr<Client>();
  return *slot;
}

std::shared_ptr<Client> current_client() {
  std::lock_guard lock(client_mutex);
  return client_slot();
}

void run_worker(std::shared_ptr<Client> client) {
  crash_prepare_thread();
  std::unique_lock lock(client->mutex);
  for (;;) {
    client->changed.wait(lock, [&] { return client->stopping || !client->queue.empty(); });
    if (client->stopping) return;  // records of what is left stay for the next start
    Outgoing item = std::move(client->queue.front());
    client->queue.pop_front();
    client->sending = true;
    lock.unlock();
    const Delivery delivery = deliver(client->url, client->auth, item.envelope, kSendLimit,
                                      [&] { return client->cancel.load(); });
    if (!item.record.empty() && delivery != Delivery::failed) {
      std::error_code ignored;
      fs::remove(item.record, ignored);
    }
    lock.lock();
    client->sending = false;
    client->changed.notify_all();
  }
}

// Caller holds client.mutex.
bool push_locked(Client& client, Outgoing item) {
  if (client.stopping) return false;
  if (client.queue.size() >= kQueueCapacity) {
    // Once per overflow, so that a storm of events does not flood the log as well.
    if (!client.dropping) log_error_line("[CRASH] Report queue full; events are dropped");
    client.dropping = true;
    return false;
  }
  client.dropping = false;
  client.queue.push_back(std::move(item));
  client.changed.notify_all();
  return true;
}

std::string capture(CrashLevel level, const std::function<void(json&)>& fill) {
  const std::shared_ptr<Client> client = current_client();
  if (!client) return {};
  std::string user_id;
  {
    std::lock_guard lock(client->mutex);
    user_id = client->user_id;
  }
  json event = make_event(level, std::chrono::system_clock::now(), client->release, user_id);
  fill(event);
  std::string id = event["event_id"].get<std::string>();
  Outgoing item{make_envelope(event), {}};
  std::lock_guard lock(client->mutex);
  return push_locked(*client, std::move(item)) ? id : std::string();
}

// ---- Crash records ---------------------------------------------------------------------------
//
// A fatal signal leaves "<pid>-<unix seconds>-<thread id>.crash" with "key=value" lines: signal,
// time, pid, thread, address (for faults the kernel raised), release, user. An uncaught exception
// leaves its finished event as "<event id>.json" when it could not be sent at once.

constexpr std::array<int, 5> kFatalSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Read by the signal handler: written only while the handlers are not installed.
char record_dir[PATH_MAX];
size_t record_dir_length = 0;  // 0: no records
// "release=...\nuser=...\n"; replaced whole, never freed, so a handler never reads freed memory.
std::atomic<const char*> record_tail{""};
std::atomic<int> signal_claimed{0};

std::array<struct sigaction, kFatalSignals.size()> previous_actions;
std::terminate_handler previous_terminate = nullptr;
bool handlers_installed = false;

void set_record_dir(const fs::path& dir) {
  const std::string text = dir.empty() ? std::string() : dir.string() + "/";
  record_dir_length = text.size() < sizeof record_dir - 64 ? text.size() : 0;
  std::memcpy(record_dir, text.data(), record_dir_length);
}

std::string one_line(std::string text) {
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return text;
}

void set_record_tail(const std::string& release, const std::string& user_id) {
  const std::string tail = "release=" + one_line(release) + "\nuser=" + one_line(user_id) + "\n";
  char* copy = new char[tail.size() + 1];
  std::memcpy(copy, tail.c_str(), tail.size() + 1);
  record_tail.store(copy);
}

// Async-signal-safe text building: no allocation, no locale, no stdio.
struct SignalText {
  char data[PATH_MAX + 512];
  size_t length = 0;

  void add(const char* text, size_t count) {
    for (size_t i = 0; i < count && length + 1 < sizeof data; ++i) data[length++] = text[i];
    data[length] = '\0';
  }
  void add(const char* text) { add(text, std::strlen(text)); }
  void add_number(unsigned long long value) {
    char digits[24];
    size_t count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (count > 0) add(&digits[--count], 1);
  }
  void add_hex(unsigned long long value) {
    add("0x");
    for (int shift = 60; shift >= 0; shift -= 4)
      add(&"0123456789abcdef"[(value >> shift) & 0xf], 1);
  }
};

void write_all(int fd, const char* data, size_t count) {
  while (count > 0) {
    const ssize_t written = ::write(fd, data, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    count -= static_cast<size_t>(written);
  }
}

void write_signal_record(int signal_number, const siginfo_t* info) {
  if (record_dir_length == 0) return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const auto pid = static_cast<unsigned long long>(::getpid());
  const auto thread = static_cast<unsigned long long>(::syscall(SYS_gettid));

  SignalText name;
  name.add(record_dir, record_dir_length);
  name.add_number(pid);
  name.add("-");
  name.add_number(static_cast<unsigned long long>(now.tv_sec));
  name.add("-");
  name.add_number(thread);
  SignalText temporary = name;
  temporary.add(".tmp");
  name.add(".crash");

  SignalText body;
  body.add("signal=");
  body.add_number(static_cast<unsigned long long>(signal_number));
  body.add("\ntime=");
  body.add_number(static_cast<unsigned long long>(now.tv_sec));
  body.add("\npid=");
  body.add_number(pid);
  body.add("\nthread=");
  body.add_number(thread);
  body.add("\n");
  if (info != nullptr && info->si_code > 0 && signal_number != SIGABRT) {  // raised by the kernel
    body.add("address=");
    body.add_hex(reinterpret_cast<unsigned long long>(info->si_addr));
    body.add("\n");
  }
  body.add(record_tail.load());

  const int fd = ::open(temporary.data, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  write_all(fd, body.data, body.length);
  ::close(fd);
  ::rename(temporary.data, name.data);
}

void on_fatal_signal(int signal_number, siginfo_t* info, void*) {
  int unclaimed = 0;
  if (signal_claimed.compare_exchange_strong(unclaimed, signal_number)) {
    SignalText line;
    line.add("[CRASH] Fatal signal ");
    line.add_number(static_cast<unsigned long long>(signal_number));
    line.add("; writing a crash record\n");
    write_all(STDERR_FILENO, line.data, line.length);
    write_signal_record(signal_number, info);
  } else {
    // Another thread is writing the record and will end the process; give it time.
    timespec pause{0, 100'000'000};
    for (int i = 0; i < 50; ++i) nanosleep(&pause, nullptr);
  }
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal_number, &default_action, nullptr);
  raise(signal_number);  // delivered with the default action once this handler returns
}

std::pair<std::string, std::string> describe_current_exception() {
  const std::exception_ptr current = std::current_exception();
  if (!current) return {"std::terminate", "terminate called without an active exception"};
  std::string type = "unknown";
  if (const std::type_info* info = abi::__cxa_current_exception_type()) {
    int status = 0;
    char* readable = abi::__cxa_demangle(info->name(), nullptr, nullptr, &status);
    type = status == 0 && readable != nullptr ? readable : info->name();
    std::free(readable);
  }
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& error) {
    return {type, error.what()};
  } catch (...) {
    return {type, "an exception that is not a std::exception"};
  }
}

fs::path write_event_record(const fs::path& dir, const json& event) {
  if (dir.empty()) return {};
  const fs::path record = dir / (event.value("event_id", new_event_id()) + ".json");
  const fs::path temporary = fs::path(record).concat(".tmp");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << dump(event);
    if (!out.flush()) return {};
  }
  std::error_code error;
  fs::rename(temporary, record, error);
  return error ? fs::path() : record;
}

void record_uncaught_exception() {
  const auto [type, value] = describe_current_exception();
  log_error_line("[CRASH] Uncaught exception " + type + ": " + value);
  std::shared_ptr<Client> client;
  {
    // The dying thread may have held these locks; never wait for them.
    std::unique_lock lock(client_mutex, std::try_to_lock);
    if (lock) client = client_slot();
  }
  if (!client) return;
  std::string user_id;
  {
    std::unique_lock lock(client->mutex, std::try_to_lock);
    if (lock) user_id = client->user_id;
  }
  json event =
      make_event(CrashLevel::fatal, std::chrono::system_clock::now(), client->release, user_id);
  event["exception"] = {
      {"values",
       json::array({exception_value(type, value, {{"type", "terminate"}, {"handled", false}})})}};
  const fs::path record = write_event_record(client->pending_dir, event);
  const Delivery delivery =
      deliver(client->url, client->auth, make_envelope(event), kTerminateSendLimit, {});
  if (delivery != Delivery::failed && !record.empty()) {
    std::error_code ignored;
    fs::remove(record, ignored);
  }
}

[[noreturn]] void on_terminate() {
  static std::atomic<bool> entered{false};
  if (!entered.exchange(true)) {
    try {
      record_uncaught_exception();
    } catch (...) {
    }
  }
  std::signal(SIGABRT, SIG_DFL);  // this end is recorded already
  std::abort();
}

void install_handlers() {
  struct sigaction action {};
  action.sa_sigaction = on_fatal_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  for (size_t i = 0; i < kFatalSignals.size(); ++i) {
    sigaction(kFatalSignals[i], &action, &previous_actions[i]);
  }
  previous_terminate = std::set_terminate(on_terminate);
  handlers_installed = true;
}

void remove_handlers() {
  if (!handlers_installed) return;
  for (size_t i = 0; i < kFatalSignals.size(); ++i) {
    sigaction(kFatalSignals[i], &previous_actions[i], nullptr);
  }
  std::set_terminate(previous_terminate);
  handlers_installed = false;
}

const char* signal_name(int number) {
  switch (number) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
  }
  return "signal";
}

const char* signal_description(int number) {
  switch (number) {
    case SIGSEGV:
      return "Segmentation fault";
    case SIGBUS:
      return "Bus error";
    case SIGILL:
      return "Illegal instruction";
    case SIGFPE:
      return "Floating-point exception";
    case SIGABRT:
      return "Aborted";
  }
  return "Fatal signal";
}

std::optional<json> event_from_signal_record(const std::string& text, const std::string& release) {
  std::map<std::string, std::string> fields;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (const auto equals = line.find('='); equals != line.npos) {
      fields[line.substr(0, equals)] = line.substr(equals + 1);
    }
  }
  if (!all_digits(fields["signal"]) || fields["signal"].size() > 3) return std::nullopt;
  const int number = std::stoi(fields["signal"]);
  auto time = std::chrono::system_clock::now();
  if (all_digits(fields["time"]) && fields["time"].size() < 12) {
    time = std::chrono::system_clock::time_point(std::chrono::seconds(std::stoll(fields["time"])));
  }
  json event = make_event(CrashLevel::fatal, time,
                          fields.count("release") ? fields["release"] : release, fields["user"]);
  std::string value = signal_description(number);
  if (!fields["address"].empty()) value += " at address " + fields["address"];
  const json mechanism = {
      {"type", "signalhandler"},
      {"handled", false},
      {"synthetic", true},
      {"meta", {{"signal", {{"number", number}, {"name", signal_name(number)}}}}}};
  event["exception"] = {
      {"values", json::array({exception_value(signal_name(number), value, mechanism)})}};
  event["extra"] = {{"pid", fields["pid"]}, {"thread_id", fields["thread"]}};
  return event;
}

std::optional<json> event_from_record(const fs::path& record, const std::string& release) {
  std::ifstream in(record, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  if (!in) return std::nullopt;
  if (record.extension() == ".crash") return event_from_signal_record(content.str(), release);
  json event = json::parse(content.str(), nullptr, false);
  if (!event.is_object() || !event.contains("event_id")) return std::nullopt;
  return event;
}

// Records of earlier runs, oldest names first, as many as the queue takes.
std::deque<Outgoing> pending_records(const fs::path& dir, const std::string& release) {
  std::vector<fs::path> records;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    const auto extension = entry.path().extension();
    if (entry.is_regular_file() && (extension == ".crash" || extension == ".json")) {
      records.push_back(entry.path());
    }
  }
  std::sort(records.begin(), records.end());
  std::deque<Outgoing> queue;
  for (const fs::path& record : records) {
    if (queue.size() == kQueueCapacity) break;  // the rest wait for the next start
    if (std::optional<json> event = event_from_record(record, release)) {
      queue.push_back({make_envelope(*event), record});
    } else {
      log_error_line("[CRASH] Removing an unreadable crash record: " + record.string());
      fs::remove(record, error);
    }
  }
  return queue;
}

fs::path prepare_pending_dir(const fs::path& dir) {
  if (dir.empty()) return {};
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) {
    log_error_line("[CRASH] Crash records cannot be kept in " + dir.string() + ": " +
                   error.message());
    return {};
  }
  return dir;
}

bool wait_until_idle(Client& client, std::chrono::milliseconds timeout) {
  std::unique_lock lock(client.mutex);
  return client.changed.wait_for(lock, timeout,
                                 [&] { return client.queue.empty() && !client.sending; });
}

struct AltStack {
  void* memory = nullptr;
  size_t size = 0;
  ~AltStack() {
    if (memory == nullptr) return;
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == memory) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      sigaltstack(&off, nullptr);
    }
    munmap(memory, size);
  }
};
thread_local AltStack alt_stack;

}  // namespace

Result<SentryDsn> parse_sentry_dsn(std::string_view text) {
  const auto fail = [](const std::string& why) {
    return Result<SentryDsn>::failure("invalid crash-report DSN: " + why);
  };
  if (text.empty()) return fail("it is empty");
  if (std::any_of(text.begin(), text.end(),
                  [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) {
    return fail("it contains spaces or control characters");
  }
  SentryDsn dsn;
  const auto scheme_end = text.find("://");
  if (scheme_end == text.npos) return fail("no scheme (expected https://)");
  dsn.scheme = lower(text.substr(0, scheme_end));
  if (dsn.scheme != "http" && dsn.scheme != "https") {
    return fail("unsupported scheme \"" + dsn.scheme + "\" (expected http or https)");
  }
  std::string_view rest = text.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  const auto path_start = rest.find('/');
  const std::string_view authority = rest.substr(0, path_start);
  const std::string_view path = path_start == rest.npos ? "" : rest.substr(path_start);

  const auto at = authority.rfind('@');
  if (at == authority.npos) return fail("no public key (expected <key>@<host>)");
  const std::string_view user = authority.substr(0, at);
  const auto colon = user.find(':');
  dsn.public_key = user.substr(0, colon);
  if (colon != user.npos) dsn.secret_key = user.substr(colon + 1);
  if (dsn.public_key.empty()) return fail("the public key is empty");

  std::string_view host_port = authority.substr(at + 1);
  std::optional<std::string_view> port_text;
  if (host_port.starts_with("[")) {
    const auto close = host_port.find(']');
    if (close == host_port.npos) return fail("the host has an unclosed \"[\"");
    dsn.host = host_port.substr(1, close - 1);
    const std::string_view after = host_port.substr(close + 1);
    if (!after.empty() && !after.starts_with(":")) return fail("unexpected text after the host");
    if (!after.empty()) port_text = after.substr(1);
  } else {
    const auto port_colon = host_port.rfind(':');
    dsn.host = host_port.substr(0, port_colon);
    if (port_colon != host_port.npos) port_text = host_port.substr(port_colon + 1);
  }
  if (dsn.host.empty()) return fail("no host");
  if (port_text) {
    if (!all_digits(*port_text) || port_text->size() > 5 ||
        std::stoi(std::string(*port_text)) < 1 || std::stoi(std::string(*port_text)) > 65535) {
      return fail("invalid port \"" + std::string(*port_text) + "\"");
    }
    dsn.port = std::stoi(std::string(*port_text));
  }

  const auto last_slash = path.rfind('/');
  dsn.project_id = last_slash == path.npos ? "" : path.substr(last_slash + 1);
  if (dsn.project_id.empty()) return fail("no project id (expected .../<project id>)");
  if (!all_digits(dsn.project_id)) {
    return fail("the project id \"" + dsn.project_id + "\" is not a number");
  }
  dsn.path = path.substr(0, last_slash);
  return Result<SentryDsn>::success(std::move(dsn));
}

std::string sentry_envelope_url(const SentryDsn& dsn) {
  const bool ipv6 = dsn.host.find(':') != std::string::npos;
  std::string url = dsn.scheme + "://" + (ipv6 ? "[" + dsn.host + "]" : dsn.host);
  if (dsn.port != 0) url += ":" + std::to_string(dsn.port);
  return url + dsn.path + "/api/" + dsn.project_id + "/envelope/";
}

Status crash_init(const CrashOptions& options) {
  crash_shutdown(kReplaceFlushLimit);
  if (options.dsn.empty()) return Status::success();
  Result<SentryDsn> dsn = parse_sentry_dsn(options.dsn);
  if (!dsn) return Status::failure(dsn.error);

  auto client = std::make_shared<Client>();
  client->url = sentry_envelope_url(*dsn);
  client->auth = auth_header(*dsn);
  client->release = options.release;
  client->pending_dir = prepare_pending_dir(options.pending_dir);
  if (!client->pending_dir.empty()) {
    client->queue = pending_records(client->pending_dir, client->release);
  }
  set_record_dir(client->pending_dir);
  set_record_tail(client->release, "");
  client->worker = std::thread(run_worker, client);
  {
    std::lock_guard lock(client_mutex);
    client_slot() = client;
  }
  crash_prepare_thread();
  install_handlers();
  return Status::success();
}

void crash_set_user_id(std::string_view id) {
  const std::shared_ptr<Client> client = current_client();
  if (!client) return;
  std::lock_guard lock(client->mutex);
  client->user_id = id;
  set_record_tail(client->release, client->user_id);
}

std::string crash_capture_message(std::string_view text, CrashLevel level) {
  return capture(level, [&](json& event) { event["message"] = {{"formatted", text}}; });
}

std::string crash_capture_error(const std::vector<CrashError>& chain) {
  return capture(CrashLevel::error, [&](json& event) {
    // The service wants the innermost cause first and the error that was raised last.
    json values = json::array();
    for (auto link = chain.rbegin(); link != chain.rend(); ++link) {
      values.push_back(exception_value(link->type, link->value));
    }
    event["exception"] = {{"values", values}};
  });
}

bool crash_flush(std::chrono::milliseconds timeout) {
  const std::shared_ptr<Client> client = current_client();
  return !client || wait_until_idle(*client, timeout);
}

void crash_shutdown(std::chrono::milliseconds timeout) {
  std::shared_ptr<Client> client = current_client();
  if (!client) return;
  wait_until_idle(*client, timeout);
  {
    std::lock_guard lock(client_mutex);
    if (client_slot() != client) return;  // shut down meanwhile by another caller
    client_slot().reset();
  }
  remove_handlers();
  set_record_dir({});
  size_t unsent = 0;
  {
    std::lock_guard lock(client->mutex);
    unsent = client->queue.size() + (client->sending ? 1 : 0);
    client->stopping = true;
    client->cancel = true;
    client->changed.notify_all();
  }
  if (unsent > 0) {
    log_error_line("[CRASH] " + std::to_string(unsent) + " report(s) were not sent");
  }
  client->worker.join();
}

void crash_prepare_thread() {
  if (alt_stack.memory != nullptr) return;
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
  const size_t size = 64 * 1024;
  void* memory =
      mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (memory == MAP_FAILED) return;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = size;
  if (sigaltstack(&stack, nullptr) != 0) {
    munmap(memory, size);
    return;
  }
  alt_stack.memory = memory;
  alt_stack.size = size;
}

}  // namespace talvane
