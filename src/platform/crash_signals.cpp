/*
 * Installs process-wide handlers for fatal signals and std::terminate, and keeps all they read in
 * one static HandlerState written only while they are out. The first fatal signal claims the
 * state, logs to stderr with raw writes, builds the record in fixed buffers and writes it under a
 * temporary name that is renamed to its .crash name; the default action is then restored and the
 * signal raised again. A fatal signal on a second thread waits instead. std::terminate describes
 * the current exception, hands it to the recorder and aborts, and per-thread alternate stacks let
 * handlers run after a stack overflow.
 */
#include "platform/crash_signals.hpp"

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
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>
#include <utility>

#include "support/log.hpp"

namespace talvane {
namespace {

namespace fs = std::filesystem;

// previous_actions keeps the earlier action of each signal at the same index.
constexpr std::array<int, 5> kFatalSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// A signal handler may run on any thread at any moment, so what it reads lives as long as the
// process and is never locked, allocated or freed under it.
struct HandlerState {
  // Written only while the handlers are not installed. Length 0: no records.
  char record_dir[PATH_MAX] = {};
  size_t record_dir_length = 0;
  // "release=...\nuser=...\n"; replaced whole and never freed.
  std::atomic<const char*> record_tail{""};
  // The first fatal signal; any later one waits for its record instead of writing its own.
  std::atomic<int> claimed_by{0};
  std::atomic<UncaughtExceptionRecorder> record_uncaught{nullptr};

  // Only touched by install and remove.
  std::array<struct sigaction, kFatalSignals.size()> previous_actions{};
  std::terminate_handler previous_terminate = nullptr;
  bool installed = false;
};
constinit HandlerState state;

// Stores the folder with a trailing slash and no terminator, since readers use record_dir_length;
// an empty folder or one too long for the buffer leaves the length 0, which turns records off.
void set_record_dir(const fs::path& dir) {
  const std::string text = dir.empty() ? std::string() : dir.string() + "/";
  // Room is left for the file name.
  state.record_dir_length = text.size() < sizeof state.record_dir - 64 ? text.size() : 0;
  std::memcpy(state.record_dir, text.data(), state.record_dir_length);
}

// A line break would split the key=value lines of a record, so each becomes a space.
std::string one_line(std::string_view text) {
  std::string line(text);
  std::replace_if(
      line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return line;
}

// Async-signal-safe text building: no allocation, no locale, no stdio.
struct SignalText {
  char data[PATH_MAX + 512];
  size_t length = 0;

  // Stops one byte before the end so the text stays terminated; a long path is cut instead of
  // overflowing.
  void add(const char* text, size_t count) {
    for (size_t i = 0; i < count && length + 1 < sizeof data; ++i) data[length++] = text[i];
    data[length] = '\0';
  }
  void add(const char* text) { add(text, std::strlen(text)); }
  // Digits come out lowest first and are added back in reverse: 407 gives '7','0','4' and adds
  // "407".
  void add_number(unsigned long long value) {
    char digits[24];
    size_t count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (count > 0) add(&digits[--count], 1);
  }
  // Always 16 digits with leading zeros: 0x1000 gives 0x0000000000001000.
  void add_hex(unsigned long long value) {
    add("0x");
    for (int shift = 60; shift >= 0; shift -= 4)
      add(&"0123456789abcdef"[(value >> shift) & 0xf], 1);
  }
};

// Retries a write interrupted by a signal and carries on after a partial one; any other error or a
// zero-byte write gives up.
void write_all(int fd, const char* data, size_t count) {
  while (count > 0) {
    const ssize_t written = ::write(fd, data, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    count -= static_cast<size_t>(written);
  }
}

SignalText signal_record_body(int signal_number, const siginfo_t* info, const timespec& now,
                              unsigned long long pid, unsigned long long thread) {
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
  // A positive si_code means the kernel sent the signal and si_addr holds the address it concerns;
  // SIGABRT never gets the address line.
  if (info != nullptr && info->si_code > 0 && signal_number != SIGABRT) {  // raised by the kernel
    body.add("address=");
    body.add_hex(reinterpret_cast<unsigned long long>(info->si_addr));
    body.add("\n");
  }
  body.add(state.record_tail.load());
  return body;
}

// Written under a temporary name and renamed, so a reader never sees half a record.
void write_signal_record(int signal_number, const siginfo_t* info) {
  if (state.record_dir_length == 0) return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const auto pid = static_cast<unsigned long long>(::getpid());
  const auto thread = static_cast<unsigned long long>(::syscall(SYS_gettid));

  SignalText name;
  name.add(state.record_dir, state.record_dir_length);
  name.add_number(pid);
  name.add("-");
  name.add_number(static_cast<unsigned long long>(now.tv_sec));
  name.add("-");
  name.add_number(thread);
  SignalText temporary = name;
  temporary.add(".tmp");
  name.add(".crash");

  const SignalText body = signal_record_body(signal_number, info, now, pid, thread);
  // O_EXCL makes the open fail when the temporary name already exists, and then no record is
  // written.
  const int fd = ::open(temporary.data, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  write_all(fd, body.data, body.length);
  ::close(fd);
  ::rename(temporary.data, name.data);
}

void on_fatal_signal(int signal_number, siginfo_t* info, void*) {
  int unclaimed = 0;
  // Only the first fatal signal in the process swaps 0 for its number and writes a record.
  if (state.claimed_by.compare_exchange_strong(unclaimed, signal_number)) {
    SignalText line;
    line.add("[CRASH] Fatal signal ");
    line.add_number(static_cast<unsigned long long>(signal_number));
    line.add("; writing a crash record\n");
    write_all(STDERR_FILENO, line.data, line.length);
    write_signal_record(signal_number, info);
  } else {
    // Another thread is writing the record and will end the process; give it time.
    timespec pause{0, 100'000'000};
    // Fifty pauses of 100 ms: up to 5 s before this thread falls back to the default action
    // itself.
    for (int i = 0; i < 50; ++i) nanosleep(&pause, nullptr);
  }
  // With the default action back in place, the re-raised signal ends the process as it would have
  // without this handler.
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
  // Demangled when possible, else the raw name; free accepts the null a failed demangle leaves.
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

[[noreturn]] void on_terminate() {
  static std::atomic<bool> entered{false};
  // Only the first entry records; a second terminate, from another thread or from the recorder
  // itself, goes straight to abort, and any exception while recording is swallowed so abort still
  // runs.
  if (!entered.exchange(true)) {
    try {
      const auto [type, value] = describe_current_exception();
      log_error_line("[CRASH] Uncaught exception " + type + ": " + value);
      if (const UncaughtExceptionRecorder record = state.record_uncaught.load()) {
        record(type, value);
      }
    } catch (...) {
    }
  }
  std::signal(SIGABRT, SIG_DFL);  // this end is recorded already
  std::abort();
}

struct AltStack {
  void* memory = nullptr;
  size_t size = 0;
  // Turns the alternate stack off only if it is still this one, then unmaps the memory as the
  // thread ends.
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

void install_crash_handlers(const fs::path& record_dir, UncaughtExceptionRecorder record_uncaught) {
  // Restoring first keeps our own handler out of previous_actions and lets the state be written
  // while nothing is installed.
  remove_crash_handlers();
  set_record_dir(record_dir);
  state.record_uncaught = record_uncaught;
  struct sigaction action {};
  action.sa_sigaction = on_fatal_signal;
  sigemptyset(&action.sa_mask);
  // SA_ONSTACK runs the handler on the thread's alternate stack when it has one, so a stack
  // overflow can still be handled.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  for (size_t i = 0; i < kFatalSignals.size(); ++i) {
    sigaction(kFatalSignals[i], &action, &state.previous_actions[i]);
  }
  state.previous_terminate = std::set_terminate(on_terminate);
  state.installed = true;
}

void remove_crash_handlers() {
  if (!state.installed) return;
  for (size_t i = 0; i < kFatalSignals.size(); ++i) {
    sigaction(kFatalSignals[i], &state.previous_actions[i], nullptr);
  }
  std::set_terminate(state.previous_terminate);
  state.record_uncaught = nullptr;
  state.installed = false;
  // Cleared only after the handlers are out, as HandlerState requires.
  set_record_dir({});
}

void set_signal_record_context(std::string_view release, std::string_view user_id) {
  const std::string tail = "release=" + one_line(release) + "\nuser=" + one_line(user_id) + "\n";
  // Each call leaves the earlier copy in place, since a handler may be reading it at any moment.
  char* copy = new char[tail.size() + 1];
  std::memcpy(copy, tail.c_str(), tail.size() + 1);
  state.record_tail.store(copy);
}

void prepare_signal_stack() {
  if (alt_stack.memory != nullptr) return;
  stack_t current{};
  // A thread that already has an alternate stack, ours or another, keeps it.
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
  // 64 KiB mapped memory; when mapping or installing fails the thread simply stays without an
  // alternate stack.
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
