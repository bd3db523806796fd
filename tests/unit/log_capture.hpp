#pragma once
// Collects what the code under test logs while it lives, instead of letting it
// reach standard output and error.
#include <mutex>
#include <string>
#include <string_view>

#include "support/log.hpp"

namespace talvane {

class LogCapture {
 public:
  LogCapture() {
    previous_ = set_log_sink([this](LogStream stream, std::string_view line) {
      std::lock_guard lock(mutex_);
      (stream == LogStream::out ? out_ : err_).append(line).push_back('\n');
    });
  }
  ~LogCapture() { set_log_sink(std::move(previous_)); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string out() const {
    std::lock_guard lock(mutex_);
    return out_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    out_.clear();
    err_.clear();
  }
  std::string err() const {
    std::lock_guard lock(mutex_);
    return err_;
  }

 private:
  mutable std::mutex mutex_;
  std::string out_;
  std::string err_;
  LogSink previous_;
};

}  // namespace talvane
