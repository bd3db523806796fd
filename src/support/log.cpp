/*
 * Writes each log line whole under one mutex, to the installed sink or else to stdout or stderr,
 * flushed at once.
 */
#include "support/log.hpp"

#include <cstdio>
#include <mutex>
#include <utility>

namespace talvane {
namespace {
std::mutex log_mutex;
LogSink log_sink;  // guarded by log_mutex

void write_line(LogStream stream, std::string_view line) {
  std::lock_guard lock(log_mutex);
  // log_mutex stays held during the sink call, so a sink that logs would block on this
  // non-recursive mutex.
  if (log_sink) return log_sink(stream, line);
  std::FILE* file = stream == LogStream::out ? stdout : stderr;
  std::fwrite(line.data(), 1, line.size(), file);
  std::fputc('\n', file);
  std::fflush(file);
}
}  // namespace

void log_line(std::string_view line) {
  write_line(LogStream::out, line);
}
void log_error_line(std::string_view line) {
  write_line(LogStream::err, line);
}

LogSink set_log_sink(LogSink sink) {
  std::lock_guard lock(log_mutex);
  return std::exchange(log_sink, std::move(sink));
}

}  // namespace talvane
