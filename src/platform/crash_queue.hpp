#pragma once
// Envelopes on their way to the crash-report service, sent one at a time by a background
// thread, and the pending folder where crash records wait for a start that can send them.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json_fwd.hpp>

#include "support/http_client.hpp"

namespace talvane {

inline constexpr char kCrashClientName[] = "talvane-native/1.0";
inline constexpr size_t kCrashQueueCapacity = 100;

struct CrashEndpoint {
  std::string url;
  std::string auth;                                       // the X-Sentry-Auth value
  std::uint64_t max_answer_bytes = kDefaultMaxBodyBytes;  // the most of an answer kept
};

struct CrashOutgoing {
  std::string envelope;
  // Deleted once the service has answered for it; empty for events of this run.
  std::filesystem::path record;
};

struct CrashQueue {
  CrashEndpoint endpoint;

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<CrashOutgoing> items;
  bool sending = false;
  bool stopping = false;
  bool dropping = false;  // the queue overflowed and the drop was logged
  std::atomic<bool> cancel{false};
  std::thread worker;
};

// A fresh random event id.
std::string new_crash_event_id();

// Sends one envelope and deletes its record once the service has taken or refused it for good;
// after a failure the record stays for a later start.
void deliver_crash_envelope(const CrashEndpoint& endpoint, const CrashOutgoing& item,
                            std::chrono::milliseconds limit, std::function<bool()> cancel);

// Starts the sending thread on what the queue already holds. The queue must stay in place until
// stop_crash_queue has returned.
void start_crash_queue(CrashQueue& queue);

// False when the queue is full or stopping.
bool push_crash_envelope(CrashQueue& queue, std::string envelope);

// Waits until nothing is queued or being sent; false when the time ran out first.
bool wait_until_crash_queue_idle(CrashQueue& queue, std::chrono::milliseconds timeout);

// Cancels the send in progress, drops what is queued (records stay for the next start) and
// joins the thread.
void stop_crash_queue(CrashQueue& queue);

// The folder, created when missing; empty when records cannot be kept there (or `dir` is empty).
std::filesystem::path prepare_pending_dir(const std::filesystem::path& dir);

// Records of earlier runs, oldest names first, as many as a queue takes; unreadable ones are
// deleted. A signal record without a release gets `release`.
std::deque<CrashOutgoing> load_pending_records(const std::filesystem::path& dir,
                                               const std::string& release);

// Keeps the event as "<event id>.json" in `dir`; the record's path, or empty when it could not be
// written (or `dir` is empty).
std::filesystem::path write_event_record(const std::filesystem::path& dir,
                                         const nlohmann::json& event);

}  // namespace talvane
