/*
 * Builds crash-report events as JSON and frames them for sending. Each event starts from
 * base_event's common fields, and the message, error-chain, uncaught-exception and signal-record
 * builders add their own part; a signal record, a text of key=value lines, is first split by
 * record_fields. parse_stored_crash_event reads an event back from text, and crash_envelope wraps
 * one event into three newline-terminated lines: a header with the event id, an item header with
 * the payload's byte length, and the payload.
 */
#include "support/crash_envelope.hpp"

#include <time.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <map>

#include <nlohmann/json.hpp>

namespace talvane {
namespace {

using json = nlohmann::json;

constexpr char kSdkName[] = "talvane.native";
constexpr char kSdkVersion[] = "1.0";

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
  // Reached only for a value outside the enumerators, which is then reported as an error.
  return "error";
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
  // An unlisted signal is named generically; its number still appears in the mechanism's meta.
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

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

json base_event(const CrashEventCommon& common) {
  json event = {
      {"event_id", common.event_id}, {"timestamp", rfc3339_utc(common.time)},
      {"platform", "native"},        {"level", level_name(common.level)},
      {"release", common.release},   {"sdk", {{"name", kSdkName}, {"version", kSdkVersion}}}};
  // An empty user id leaves the user object out entirely.
  if (!common.user_id.empty()) event["user"] = {{"id", common.user_id}};
  return event;
}

json exception_value(const std::string& type, const std::string& value,
                     const json& mechanism = nullptr) {
  // An empty type is reported as "Error", so every entry has a type.
  json entry = {{"type", type.empty() ? "Error" : type}, {"value", value}};
  if (!mechanism.is_null()) entry["mechanism"] = mechanism;
  return entry;
}

std::map<std::string, std::string> record_fields(std::string_view record) {
  std::map<std::string, std::string> fields;
  while (!record.empty()) {
    const auto end = record.find('\n');
    const std::string_view line = record.substr(0, end);
    record = end == record.npos ? std::string_view() : record.substr(end + 1);
    if (const auto equals = line.find('='); equals != line.npos) {
      // A later line with the same key overwrites an earlier one, and only the first "=" splits,
      // so "a=b=c" gives key "a" and value "b=c"; lines without "=" are skipped.
      fields[std::string(line.substr(0, equals))] = line.substr(equals + 1);
    }
  }
  return fields;
}

}  // namespace

std::string crash_event_id(std::array<unsigned char, 16> bytes) {
  // Forces the UUID version and variant bits: 0xff at byte 6 becomes 0x4f, and 0xff at byte 8
  // becomes 0xbf. The id is 32 lowercase hex digits without dashes.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 0x0f];
  }
  return id;
}

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
  const auto since_epoch = time.time_since_epoch();
  // Flooring keeps the millisecond part within 0 to 999 even before the epoch; 1.2345 s after it
  // gives "1970-01-01T00:00:01.234Z".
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

json crash_message_event(const CrashEventCommon& common, std::string_view text) {
  json event = base_event(common);
  event["message"] = {{"formatted", text}};
  return event;
}

json crash_error_chain_event(const CrashEventCommon& common, const std::vector<CrashError>& chain) {
  // The service wants the innermost cause first and the error that was raised last.
  json values = json::array();
  // Walks the chain backwards, so its last entry becomes the first value.
  for (auto link = chain.rbegin(); link != chain.rend(); ++link) {
    values.push_back(exception_value(link->type, link->value));
  }
  json event = base_event(common);
  event["exception"] = {{"values", values}};
  return event;
}

json crash_uncaught_exception_event(const CrashEventCommon& common, const CrashError& exception) {
  const json mechanism = {{"type", "terminate"}, {"handled", false}};
  json event = base_event(common);
  event["exception"] = {
      {"values", json::array({exception_value(exception.type, exception.value, mechanism)})}};
  return event;
}

std::optional<json> crash_signal_record_event(std::string_view record, std::string event_id,
                                              const std::string& fallback_release,
                                              std::chrono::system_clock::time_point fallback_time) {
  std::map<std::string, std::string> fields = record_fields(record);
  // operator[] inserts an empty string for a missing key, which all_digits rejects, and at most
  // three digits keeps stoi in range; a record without a usable signal yields no event.
  if (!all_digits(fields["signal"]) || fields["signal"].size() > 3) return std::nullopt;
  const int number = std::stoi(fields["signal"]);
  CrashEventCommon common{std::move(event_id), CrashLevel::fatal, fallback_time,
                          fields.count("release") ? fields["release"] : fallback_release,
                          fields["user"]};
  // Fewer than twelve digits keeps stoll in range; otherwise the caller's time stands.
  if (all_digits(fields["time"]) && fields["time"].size() < 12) {
    common.time =
        std::chrono::system_clock::time_point(std::chrono::seconds(std::stoll(fields["time"])));
  }
  std::string value = signal_description(number);
  if (!fields["address"].empty()) value += " at address " + fields["address"];
  const json mechanism = {
      {"type", "signalhandler"},
      {"handled", false},
      {"synthetic", true},
      {"meta", {{"signal", {{"number", number}, {"name", signal_name(number)}}}}}};
  json event = base_event(common);
  event["exception"] = {
      {"values", json::array({exception_value(signal_name(number), value, mechanism)})}};
  // Missing pid or thread keys appear as empty strings.
  event["extra"] = {{"pid", fields["pid"]}, {"thread_id", fields["thread"]}};
  return event;
}

std::optional<json> parse_stored_crash_event(std::string_view text) {
  json event = json::parse(text, nullptr, false);
  // Text that is not a JSON object, or has no event id, counts as no stored event.
  if (!event.is_object() || !event.contains("event_id")) return std::nullopt;
  return event;
}

std::string crash_event_text(const json& event) {
  // Compact output with non-ASCII kept as UTF-8; invalid UTF-8 is replaced instead of making dump
  // throw.
  return event.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string crash_envelope(const json& event, std::chrono::system_clock::time_point sent_at) {
  const std::string payload = crash_event_text(event);
  const json header = {{"event_id", event.value("event_id", "")},
                       {"sent_at", rfc3339_utc(sent_at)}};
  // The length counts the payload's bytes, which lets a reader find where the event ends.
  const json item = {{"type", "event"}, {"length", payload.size()}};
  return crash_event_text(header) + "\n" + crash_event_text(item) + "\n" + payload + "\n";
}

}  // namespace talvane
