#pragma once
// The last words of a dying process: fatal signals leave a record file, an uncaught exception is
// handed to a recorder. Process-wide; the handlers run on whichever thread fails.
#include <filesystem>
#include <string>
#include <string_view>

namespace talvane {

// Called once, on the failing thread, with the exception's type and what(). The process ends
// when it returns; it must not wait for locks that thread may hold.
using UncaughtExceptionRecorder = void (*)(const std::string& type, const std::string& value);

// Installs the std::terminate and fatal-signal handlers; earlier ones of ours are removed first.
// A fatal signal writes "<pid>-<unix seconds>-<thread id>.crash" into `record_dir` (none when
// empty), in the form crash_signal_record_event reads.
void install_crash_handlers(const std::filesystem::path& record_dir,
                            UncaughtExceptionRecorder record_uncaught);

// Puts the handlers that were there before back.
void remove_crash_handlers();

// The release and user id that a later signal record carries.
void set_signal_record_context(std::string_view release, std::string_view user_id);

// Gives the calling thread an alternate signal stack unless it has one; freed when it ends.
void prepare_signal_stack();

}  // namespace talvane
