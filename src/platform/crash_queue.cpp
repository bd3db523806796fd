/*
 * Queues crash-report envelopes and posts them to the crash-report service on one worker thread,
 * keeping their records on disk until the service accepts or rejects them. push_crash_envelope
 * adds to a bounded in-memory deque under the queue's mutex and wakes the worker. run_worker takes
 * one item at a time and sends it with the lock released. The `sending` flag together with `items`
 * tells wait_until_crash_queue_idle and stop_crash_queue whether work is outstanding. Records left
 * in the pending folder are reloaded at the next start by load_pending_records, and
 * stop_crash_queue sets the cancel flag and joins the worker.
 */
#include "platform/crash_queue.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/crash_signals.hpp"
#include "support/crash_envelope.hpp"
#include "support/http_client.hpp"
#include "support/log.hpp"

namespace talvane {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The limit for the whole send used by the worker; the connect phase is capped separately by
// kConnectLimit.
constexpr auto kSendLimit = 30s;
constexpr auto kConnectLimit = 10s;

// taken means the service accepted the envelope, refused means it will never accept it, and failed
// means it is worth trying again at a later start.
enum class Delivery { taken, refused, failed };

Delivery send_envelope(const CrashEndpoint& endpoint, const std::string& envelope,
                       std::chrono::milliseconds limit, std::function<bool()> cancel) {
  HttpRequest request;
  request.method = "POST";
  request.url = endpoint.url;
  request.headers = {{"Content-Type", "application/x-sentry-envelope"},
                     {"X-Sentry-Auth", endpoint.auth},
                     {"User-Agent", kCrashClientName}};
  request.body = envelope;
  // Redirects are not followed, so the envelope and its auth header go only to the configured URL.
  request.follow_redirects = false;
  // The connect phase gets the smaller of the two limits: a 30 s send gets 10 s to connect, and a
  // 5 s send gets all 5 s.
  request.connect_timeout = std::min<std::chrono::milliseconds>(limit, kConnectLimit);
  request.total_timeout = limit;
  request.cancel = std::move(cancel);
  request.max_body_bytes = endpoint.max_answer_bytes;
  const Result<HttpResponse> response = http_send(request);
  if (!response) {
    log_error_line("[CRASH] Sending a report failed: " + response.error);
    return Delivery::failed;
  }
  if (is_success_status(response->status)) return Delivery::taken;
  log_error_line("[CRASH] The crash-report service answered HTTP " +
                 std::to_string(response->status));
  // A request error other than rate limiting will not be accepted later either.
  const bool final = response->status >= 400 && response->status < 500 && response->status != 429;
  // Example: a 400 or 413 is refused and its record is deleted, while a 429, a 500 or no answer at
  // all is failed and the record is kept.
  return final ? Delivery::refused : Delivery::failed;
}

void run_worker(CrashQueue& queue) {
  prepare_signal_stack();
  std::unique_lock lock(queue.mutex);
  for (;;) {
    // Waking on stopping as well as on new items lets stop_crash_queue end the wait even when the
    // queue is empty.
    queue.changed.wait(lock, [&] { return queue.stopping || !queue.items.empty(); });
    if (queue.stopping) return;  // records of what is left stay for the next start
    CrashOutgoing item = std::move(queue.items.front());
    queue.items.pop_front();
    // Set before unlocking so that the in-flight item still counts as outstanding once it is off
    // the deque.
    queue.sending = true;
    // Sending without the lock keeps push_crash_envelope from blocking for up to kSendLimit.
    lock.unlock();
    // The cancel callback reads the flag that stop_crash_queue sets, so a send in progress can be
    // abandoned.
    deliver_crash_envelope(queue.endpoint, item, kSendLimit, [&] { return queue.cancel.load(); });
    lock.lock();
    queue.sending = false;
    // Wakes any waiter in wait_until_crash_queue_idle after each delivery.
    queue.changed.notify_all();
  }
}

std::optional<json> event_from_record(const fs::path& record, const std::string& release) {
  std::ifstream in(record, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  // Only a failure to open the file shows here, and load_pending_records then deletes the record.
  if (!in) return std::nullopt;
  // .crash records hold signal-handler output and get a new event id at load; other records are
  // stored events and keep their own id.
  if (record.extension() == ".crash") {
    return crash_signal_record_event(content.str(), new_crash_event_id(), release,
                                     std::chrono::system_clock::now());
  }
  return parse_stored_crash_event(content.str());
}

}  // namespace

std::string new_crash_event_id() {
  std::array<unsigned char, 16> bytes{};
  size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    filled += static_cast<size_t>(got);
  }
  // The random_device fallback refills all 16 bytes, including any that getrandom had already
  // filled.
  if (filled < bytes.size()) {  // no getrandom: an old kernel or a sandbox
    std::random_device source;
    for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(source());
  }
  return crash_event_id(bytes);
}

void deliver_crash_envelope(const CrashEndpoint& endpoint, const CrashOutgoing& item,
                            std::chrono::milliseconds limit, std::function<bool()> cancel) {
  const Delivery delivery = send_envelope(endpoint, item.envelope, limit, std::move(cancel));
  // Pushed items have no record path, so nothing is removed for them, and a failed delivery keeps
  // its record for the next start.
  if (!item.record.empty() && delivery != Delivery::failed) {
    std::error_code ignored;
    fs::remove(item.record, ignored);
  }
}

void start_crash_queue(CrashQueue& queue) {
  queue.worker = std::thread(run_worker, std::ref(queue));
}

bool push_crash_envelope(CrashQueue& queue, std::string envelope) {
  std::lock_guard lock(queue.mutex);
  if (queue.stopping) return false;
  // When the queue is full, the envelope is dropped rather than waited for, so a caller never
  // blocks on the worker.
  if (queue.items.size() >= kCrashQueueCapacity) {
    // Once per overflow, so that a storm of events does not flood the log as well.
    if (!queue.dropping) log_error_line("[CRASH] Report queue full; events are dropped");
    queue.dropping = true;
    return false;
  }
  // Cleared by each accepted push, so the next overflow logs again.
  queue.dropping = false;
  queue.items.push_back({std::move(envelope), {}});
  queue.changed.notify_all();
  return true;
}

bool wait_until_crash_queue_idle(CrashQueue& queue, std::chrono::milliseconds timeout) {
  std::unique_lock lock(queue.mutex);
  return queue.changed.wait_for(lock, timeout,
                                [&] { return queue.items.empty() && !queue.sending; });
}

void stop_crash_queue(CrashQueue& queue) {
  size_t unsent = 0;
  {
    std::lock_guard lock(queue.mutex);
    // Counts the item being sent as well, since cancelling may stop it.
    unsent = queue.items.size() + (queue.sending ? 1 : 0);
    queue.stopping = true;
    queue.cancel = true;
    queue.changed.notify_all();
  }
  if (unsent > 0) {
    log_error_line("[CRASH] " + std::to_string(unsent) + " report(s) were not sent");
  }
  // Joined after the lock is released, because the worker needs the mutex to see `stopping` and
  // exit.
  if (queue.worker.joinable()) queue.worker.join();
}

fs::path prepare_pending_dir(const fs::path& dir) {
  // An empty path means records are not kept; write_event_record also treats an empty dir as
  // writing nothing.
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

std::deque<CrashOutgoing> load_pending_records(const fs::path& dir, const std::string& release) {
  std::vector<fs::path> records;
  std::error_code error;
  // A folder that cannot be listed gives an empty loop and therefore no records.
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    const auto extension = entry.path().extension();
    if (entry.is_regular_file() && (extension == ".crash" || extension == ".json")) {
      records.push_back(entry.path());
    }
  }
  // Sorted by path so the reload order does not depend on the order in which the directory lists
  // its entries.
  std::sort(records.begin(), records.end());
  std::deque<CrashOutgoing> loaded;
  for (const fs::path& record : records) {
    // At most kCrashQueueCapacity records are loaded; the rest stay on disk untouched.
    if (loaded.size() == kCrashQueueCapacity) break;  // the rest wait for the next start
    if (std::optional<json> event = event_from_record(record, release)) {
      loaded.push_back({crash_envelope(*event, std::chrono::system_clock::now()), record});
    } else {
      log_error_line("[CRASH] Removing an unreadable crash record: " + record.string());
      fs::remove(record, error);
    }
  }
  return loaded;
}

fs::path write_event_record(const fs::path& dir, const json& event) {
  if (dir.empty()) return {};
  // The record is named after the event's own event_id when it has one, so writing the same event
  // again replaces its record.
  const fs::path record = dir / (event.value("event_id", new_crash_event_id()) + ".json");
  // The event is written under a .tmp name first. load_pending_records ignores that extension, so
  // a half-written file is never loaded, and the rename publishes the record whole.
  const fs::path temporary = fs::path(record).concat(".tmp");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << crash_event_text(event);
    if (!out.flush()) return {};
  }
  std::error_code error;
  fs::rename(temporary, record, error);
  // An empty path tells the caller that no record was kept.
  return error ? fs::path() : record;
}

}  // namespace talvane
