#pragma once
// The crash-report client: events as Sentry envelopes over HTTP, sent from a background thread.
// Process-wide. Uncaught exceptions and fatal signals on any thread are recorded too; what cannot
// be sent at once waits as a record file in the pending folder and goes out at the next start.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/crash_dsn.hpp"       // SentryDsn, parse_sentry_dsn, sentry_envelope_url
#include "support/crash_envelope.hpp"  // CrashLevel, CrashError
#include "support/http_client.hpp"     // kDefaultMaxBodyBytes
#include "support/result.hpp"

namespace talvane {

struct CrashOptions {
  std::string dsn;                                        // empty turns reporting off
  std::string release;                                    // e.g. "talvane@2.0.0"
  std::filesystem::path pending_dir;                      // crash records; created when missing
  std::uint64_t max_answer_bytes = kDefaultMaxBodyBytes;  // of the service's answers
};

// Starts reporting; an earlier client is shut down first. An empty DSN turns reporting off and
// succeeds; a DSN that does not parse fails. Queues the records left by earlier runs; each is
// deleted once the service has taken it. Installs the std::terminate and fatal-signal handlers
// and gives the calling thread an alternate signal stack.
Status crash_init(const CrashOptions& options);

// The user of every later event; a crash record carries the id set at the time of the crash.
void crash_set_user_id(std::string_view id);

// Queue an event without waiting for the network. The answer is the event id, or empty when
// reporting is off or the queue is full.
std::string crash_capture_message(std::string_view text, CrashLevel level);
// The error first, then its causes, each caused by the one after it.
std::string crash_capture_error(const std::vector<CrashError>& chain);

// Waits until every queued event has been sent or given up; false when the time ran out first.
bool crash_flush(std::chrono::milliseconds timeout);

// Flushes for at most the timeout, cancels what is still going, stops the background thread and
// removes the handlers. Reporting is off afterwards.
void crash_shutdown(std::chrono::milliseconds timeout);

// Gives the calling thread its own alternate signal stack, so that a stack overflow there is
// recorded too. Freed when the thread ends.
void crash_prepare_thread();

}  // namespace talvane
