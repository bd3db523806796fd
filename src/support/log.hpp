#pragma once
// One line per event on standard output (or standard error). Lines from several
// threads never mix. Where the lines go can be replaced, so tests read them.
//
// Every line starts with the tag of its area: "[MAIN]" (start-up, the windows
// and the bridge), "[ZIPDIST]" (the stored package), "[ZIPHTTP]" (the local
// server), "[UPDATE - SPA]" (installing a package), "[UPDATE - CLIENT]" (the
// host's own update), "[HEARTBEAT]" (the watchdog), "[ANTITAMPER]" (a package
// that fails its checks), "[EXPORT]" (saved files) and "[CRASH]" (crash
// reporting). A new area gets its tag here first.
#include <functional>
#include <string_view>

namespace talvane {

enum class LogStream { out, err };
using LogSink = std::function<void(LogStream stream, std::string_view line)>;

void log_line(std::string_view line);
void log_error_line(std::string_view line);  // standard error

// Sends every later line to `sink`, one call at a time; an empty sink restores
// standard output and error. Returns the sink it replaced.
LogSink set_log_sink(LogSink sink);

}  // namespace talvane
