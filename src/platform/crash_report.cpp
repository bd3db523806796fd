/*
 * Keeps one process-wide crash client in a slot that is never destroyed and turns the public calls
 * into work for its queue. crash_init shuts down any earlier client, loads records of earlier runs
 * into the queue before its thread starts, publishes the client and only then installs the
 * handlers. Capture calls copy the shared pointer out of the slot, stamp the event with the
 * release and current user id and push its envelope. crash_shutdown waits for the queue,
 * unpublishes the client, removes the handlers and stops the thread, while an uncaught exception
 * skips the queue and is sent from the dying thread.
 */
#include "platform/crash_report.hpp"

#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/crash_queue.hpp"
#include "platform/crash_signals.hpp"

namespace talvane {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kTerminateSendLimit = 2s;  // the process is dying; do not hold it long
// How long crash_init lets an earlier client drain its queue before replacing it.
constexpr auto kReplaceFlushLimit = 2s;

// Held by shared_ptr so a capture call that already copied it out of the slot keeps it alive while
// another thread shuts it down.
struct Client {
  std::string release;
  fs::path pending_dir;  // empty when records cannot be kept

  std::mutex mutex;  // guards user_id
  std::string user_id;

  CrashQueue queue;
};

// The process-wide client. Never destroyed: the sending thread may outlive static destruction
// at exit.
struct ClientSlot {
  std::mutex mutex;
  std::shared_ptr<Client> client;
};

ClientSlot& client_slot() {
  static auto* slot = new ClientSlot();
  return *slot;
}

std::shared_ptr<Client> current_client() {
  ClientSlot& slot = client_slot();
  std::lock_guard lock(slot.mutex);
  return slot.client;
}

CrashEventCommon event_common(Client& client, CrashLevel level) {
  std::lock_guard lock(client.mutex);
  return {new_crash_event_id(), level, std::chrono::system_clock::now(), client.release,
          client.user_id};
}

// The event's id when the envelope was queued; empty when push_crash_envelope refused it because
// the queue is full or stopping.
std::string queue_event(Client& client, const json& event) {
  std::string id = event["event_id"].get<std::string>();
  const bool queued =
      push_crash_envelope(client.queue, crash_envelope(event, std::chrono::system_clock::now()));
  return queued ? id : std::string();
}

// Runs on the thread that is ending the process: sends the event itself and keeps a record in
// case that fails.
void record_uncaught_exception(const std::string& type, const std::string& value) {
  // A busy slot lock leaves no client and nothing is recorded; a busy client lock below only costs
  // the event its user id.
  std::shared_ptr<Client> client;
  {
    // The dying thread may have held these locks; never wait for them.
    std::unique_lock lock(client_slot().mutex, std::try_to_lock);
    if (lock) client = client_slot().client;
  }
  if (!client) return;
  std::string user_id;
  {
    std::unique_lock lock(client->mutex, std::try_to_lock);
    if (lock) user_id = client->user_id;
  }
  const auto now = std::chrono::system_clock::now();
  const json event = crash_uncaught_exception_event(
      {new_crash_event_id(), CrashLevel::fatal, now, client->release, user_id}, {type, value});
  // The record is written before sending, so a send that does not finish within
  // kTerminateSendLimit still leaves it for the next start to load.
  const fs::path record = write_event_record(client->pending_dir, event);
  deliver_crash_envelope(client->queue.endpoint, {crash_envelope(event, now), record},
                         kTerminateSendLimit, {});
}

}  // namespace

Status crash_init(const CrashOptions& options) {
  crash_shutdown(kReplaceFlushLimit);
  if (options.dsn.empty()) return {};
  Result<SentryDsn> dsn = parse_sentry_dsn(options.dsn);
  if (!dsn) return Error{dsn.error};

  auto client = std::make_shared<Client>();
  client->release = options.release;
  client->pending_dir = prepare_pending_dir(options.pending_dir);
  client->queue.endpoint = {sentry_envelope_url(*dsn), sentry_auth_header(*dsn, kCrashClientName),
                            options.max_answer_bytes};
  // Loaded before start_crash_queue so the thread begins with them; without a usable folder the
  // queue starts empty.
  if (!client->pending_dir.empty()) {
    client->queue.items = load_pending_records(client->pending_dir, client->release);
  }
  start_crash_queue(client->queue);
  set_signal_record_context(client->release, "");
  {
    // Published after the queue runs and before the handlers go in, so the recorder they call can
    // find it.
    std::lock_guard lock(client_slot().mutex);
    client_slot().client = client;
  }
  crash_prepare_thread();
  install_crash_handlers(client->pending_dir, record_uncaught_exception);
  return {};
}

void crash_set_user_id(std::string_view id) {
  const std::shared_ptr<Client> client = current_client();
  if (!client) return;
  // The signal record tail is updated under the same lock, so later records carry the id the
  // client now uses.
  std::lock_guard lock(client->mutex);
  client->user_id = id;
  set_signal_record_context(client->release, client->user_id);
}

std::string crash_capture_message(std::string_view text, CrashLevel level) {
  const std::shared_ptr<Client> client = current_client();
  if (!client) return {};
  return queue_event(*client, crash_message_event(event_common(*client, level), text));
}

std::string crash_capture_error(const std::vector<CrashError>& chain) {
  const std::shared_ptr<Client> client = current_client();
  if (!client) return {};
  return queue_event(*client,
                     crash_error_chain_event(event_common(*client, CrashLevel::error), chain));
}

bool crash_flush(std::chrono::milliseconds timeout) {
  const std::shared_ptr<Client> client = current_client();
  // No client counts as idle, so the answer is then true.
  return !client || wait_until_crash_queue_idle(client->queue, timeout);
}

void crash_shutdown(std::chrono::milliseconds timeout) {
  std::shared_ptr<Client> client = current_client();
  if (!client) return;
  wait_until_crash_queue_idle(client->queue, timeout);
  {
    std::lock_guard lock(client_slot().mutex);
    if (client_slot().client != client) return;  // shut down meanwhile by another caller
    client_slot().client.reset();
  }
  remove_crash_handlers();
  stop_crash_queue(client->queue);
}

void crash_prepare_thread() {
  prepare_signal_stack();
}

}  // namespace talvane
