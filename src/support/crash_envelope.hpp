#pragma once
// Crash-report events and the envelopes that carry them to a Sentry-compatible service.
// Pure: ids, times and texts come in, JSON and envelope text go out.
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace talvane {

enum class CrashLevel { debug, info, warning, error, fatal };

// One link of an error chain.
struct CrashError {
  std::string type;  // empty is sent as "Error"
  std::string value;
};

// What every event carries.
struct CrashEventCommon {
  std::string event_id;  // 32 lowercase hex digits
  CrashLevel level = CrashLevel::error;
  std::chrono::system_clock::time_point time;
  std::string release;
  std::string user_id;  // empty: no user
};

// A version-4 UUID as 32 lowercase hex digits, made from 16 random bytes.
std::string crash_event_id(std::array<unsigned char, 16> random_bytes);

// UTC with milliseconds, e.g. "2025-12-15T02:50:00.000Z".
std::string rfc3339_utc(std::chrono::system_clock::time_point time);

nlohmann::json crash_message_event(const CrashEventCommon& common, std::string_view text);
// The error first, then its causes, each caused by the one after it.
nlohmann::json crash_error_chain_event(const CrashEventCommon& common,
                                       const std::vector<CrashError>& chain);
// An exception that reached std::terminate.
nlohmann::json crash_uncaught_exception_event(const CrashEventCommon& common,
                                              const CrashError& exception);

// A fatal-signal record is "key=value" lines: signal, time (unix seconds), pid, thread, address
// (only for faults the kernel raised), release, user. Its event is fatal; the record's release
// and time win over the fallbacks. Nothing for a record without a usable signal number.
std::optional<nlohmann::json> crash_signal_record_event(
    std::string_view record, std::string event_id, const std::string& fallback_release,
    std::chrono::system_clock::time_point fallback_time);

// An event kept as JSON text; nothing unless it is an object with an event id.
std::optional<nlohmann::json> parse_stored_crash_event(std::string_view text);

// The event as JSON text. Texts from outside need not be valid UTF-8; such bytes are replaced.
std::string crash_event_text(const nlohmann::json& event);

// Three lines: the envelope header, the item header and the event.
std::string crash_envelope(const nlohmann::json& event,
                           std::chrono::system_clock::time_point sent_at);

}  // namespace talvane
