/*
 * Replaces the running program with a downloaded ELF build, runs helper programs under a deadline,
 * and restarts this process in place. An update goes through create_install_temporary,
 * write_install_temporary, seal_install_temporary and put_in_place, in that order: the file is
 * written beside the program, checked for an ELF header, made executable and flushed, then renamed
 * over the program. InstallTemporary deletes its file on any failure before the rename.
 * restart_process execs with every descriptor close-on-exec except those
 * remember_inherited_descriptors noted. It passes its children's pids to the new image, whose
 * reap_children_of_previous_program waits for them.
 */
#include "platform/self_install_linux.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/close_range.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>
#include <utility>

#include "platform/crash_report.hpp"

namespace talvane {
namespace fs = std::filesystem;
namespace {

// The literal is split because a hex escape takes every following hex digit, and "\x7fELF" would
// swallow the E.
constexpr char kElfMagic[] =
    "\x7f"
    "ELF";

std::string errno_text() {
  return std::strerror(errno);
}

// For a program named "talvane" this gives ".talvane.update-". The leading dot hides the file from
// plain listings, and the prefix is how leftovers are recognised.
std::string temporary_prefix(const fs::path& executable) {
  return "." + executable.filename().string() + ".update-";
}

// write may accept fewer bytes than asked, so the loop advances past what was written. EINTR
// retries; any other error returns with part of the data already written.
Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return Error{errno_text()};
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

// Flushing the directory makes a rename in it durable. The error text is taken before close, which
// could change errno.
Status sync_directory(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error{errno_text()};
  const int synced = ::fsync(fd);
  const std::string error = synced == 0 ? "" : errno_text();
  ::close(fd);
  if (synced != 0) return Error{error};
  return {};
}

// Carries the old process's child pids, comma separated, across the exec.
constexpr char kChildrenVariable[] = "TALVANE_PREVIOUS_CHILDREN";

// This process's children, from /proc.
std::vector<pid_t> child_processes() {
  std::vector<pid_t> children;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    // Only all-digit names under /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    const std::string stat{std::istreambuf_iterator<char>(in), {}};
    // The command name in parentheses may itself hold spaces or ')', so fields are read after the
    // last ')'. In "1234 (a) b) S 77 ...", the state is S and the parent is 77.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == self)
      children.push_back(static_cast<pid_t>(std::atoi(name.c_str())));
  }
  return children;
}

// A descriptor and the file it named when noted: the number alone may have been reused.
struct OpenFile {
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
};

// A function-local static: filled once at start by remember_inherited_descriptors and read at
// restart by close_everything_on_exec.
std::vector<OpenFile>& inherited_descriptors() {
  static std::vector<OpenFile> files;
  return files;
}

bool names_same_file(const OpenFile& file) {
  struct stat now {};
  return ::fstat(file.fd, &now) == 0 && now.st_dev == file.device && now.st_ino == file.inode;
}

// Marks every descriptor above standard error close-on-exec, but those this process was
// started with that still name the same file.
void close_everything_on_exec() {
  // CLOSE_RANGE_CLOEXEC marks descriptors instead of closing them. Descriptors 0 to 2 stay
  // inheritable.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    // Kernels before 5.11: one descriptor at a time.
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd", ec)) {
      // Non-numeric entries parse as 0 and are skipped by the fd > 2 test.
      const int fd = std::atoi(entry.path().filename().c_str());
      if (fd > 2) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
  }
  for (const OpenFile& file : inherited_descriptors()) {
    // The flag is cleared only when device and inode still match. A reused number that now names
    // another file stays close-on-exec.
    if (names_same_file(file)) ::fcntl(file.fd, F_SETFD, ::fcntl(file.fd, F_GETFD) & ~FD_CLOEXEC);
  }
}

}  // namespace

// starts_with on a C string compares strlen of it, so exactly the four signature bytes.
bool is_elf_executable(std::string_view bytes) {
  return bytes.starts_with(kElfMagic);
}

// Both the directory and the name prefix must match. "/opt/t/.talvane.update-a1B2c3" counts for
// "/opt/t/talvane".
bool is_install_temporary(const fs::path& executable, const fs::path& candidate) {
  return candidate.parent_path() == executable.parent_path() &&
         candidate.filename().string().starts_with(temporary_prefix(executable));
}

// Errors are ignored: an unreadable directory yields nothing, and a file that cannot be removed is
// skipped.
void remove_stale_install_temporaries(const fs::path& executable) {
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(executable.parent_path(), ec)) {
    if (is_install_temporary(executable, entry.path())) fs::remove(entry.path(), ec);
  }
}

// The source is left with fd -1 and an empty path, so its destructor neither closes nor deletes
// anything.
InstallTemporary::InstallTemporary(InstallTemporary&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::exchange(other.path_, {})),
      size_(other.size_) {}

InstallTemporary& InstallTemporary::operator=(InstallTemporary&& other) noexcept {
  if (this != &other) {
    // The target's own file is dropped first, so it is neither leaked nor left on disk.
    drop();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::exchange(other.path_, {});
    size_ = other.size_;
  }
  return *this;
}

InstallTemporary::~InstallTemporary() {
  drop();
}

// The file is deleted whenever a path is held, so anything not yet renamed into place disappears
// with the object.
void InstallTemporary::drop() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  std::error_code ignored;
  if (!path_.empty()) fs::remove(path_, ignored);
  path_.clear();
}

// Writing in the program's own directory keeps the rename on one filesystem, where it replaces the
// old file atomically. Leftovers from earlier interrupted attempts are cleared first.
Result<InstallTemporary> create_install_temporary(const fs::path& executable) {
  const fs::path dir = executable.parent_path();
  remove_stale_install_temporaries(executable);
  std::string name = (dir / (temporary_prefix(executable) + "XXXXXX")).string();
  // mkostemp rewrites the XXXXXX inside name, so path_ gets the real name. O_CLOEXEC keeps the
  // descriptor out of programs spawned meanwhile.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    return Error{"cannot write the update beside the program: the folder " + dir.string() +
                 " is not writable (" + errno_text() + ")"};
  }
  InstallTemporary file;
  file.fd_ = fd;
  file.path_ = name;
  return file;
}

Status write_install_temporary(InstallTemporary& file, std::string_view bytes) {
  if (file.fd_ < 0) return Error{"the temporary file is closed"};
  if (Status written = write_all(file.fd_, bytes); !written)
    return Error{"cannot write " + file.path_.string() + ": " + written.error};
  // size_ counts only bytes written successfully.
  file.size_ += bytes.size();
  return {};
}

Status seal_install_temporary(InstallTemporary& file) {
  if (file.fd_ < 0) return Error{"the temporary file is closed"};
  char head[4] = {};
  // pread reads from offset 0 whatever the write position is. A file shorter than 4 bytes is
  // rejected.
  const ssize_t read = ::pread(file.fd_, head, sizeof head, 0);
  if (read != 4 || !is_elf_executable(std::string_view(head, 4)))
    return Error{"the update is not a Linux executable (no ELF header)"};
  const std::string where = file.path_.string();
  // Mode 0755 comes first, then fsync, so the contents are on disk before the rename can make them
  // the program.
  if (::fchmod(file.fd_, 0755) != 0) return Error{"cannot make executable " + where};
  if (::fsync(file.fd_) != 0) return Error{"cannot flush " + where + ": " + errno_text()};
  // fd_ becomes -1 before close, so the destructor cannot close it again. A closed descriptor with
  // the path still set is what put_in_place accepts as sealed.
  const int fd = std::exchange(file.fd_, -1);
  if (::close(fd) != 0) return Error{"cannot close " + where + ": " + errno_text()};
  return {};
}

Status put_in_place(InstallTemporary& file, const fs::path& executable) {
  // Precondition: seal_install_temporary succeeded, so the descriptor is closed and the path is
  // still held.
  if (file.fd_ >= 0 || file.path_.empty()) return Error{"the update is not sealed"};
  if (::rename(file.path_.c_str(), executable.c_str()) != 0) {
    return Error{"cannot put the update in place of " + executable.string() + ": " + errno_text()};
  }
  // After the rename the path names the installed program, so it is cleared to keep drop from
  // deleting it.
  file.path_.clear();
  const fs::path dir = executable.parent_path();
  if (Status synced = sync_directory(dir); !synced)
    return Error{"cannot flush the folder " + dir.string() + ": " + synced.error};
  return {};
}

// The bytes are checked before any file is made. On a failure at any later step, the temporary is
// deleted when file goes out of scope.
Status replace_executable(const fs::path& executable, std::string_view bytes) {
  if (!is_elf_executable(bytes))
    return Error{"the update is not a Linux executable (no ELF header)"};
  Result<InstallTemporary> file = create_install_temporary(executable);
  if (!file) return Error{file.error};
  if (Status written = write_install_temporary(*file, bytes); !written) return written;
  if (Status sealed = seal_install_temporary(*file); !sealed) return sealed;
  return put_in_place(*file, executable);
}

// A copy of environ without the display and session variables. Matching includes the "=", so a
// name such as DISPLAY_X is kept.
std::vector<std::string> environment_without_session() {
  constexpr std::string_view kSession[] = {
      "DISPLAY=", "WAYLAND_DISPLAY=", "XDG_RUNTIME_DIR=", "DBUS_SESSION_BUS_ADDRESS="};
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text(*entry);
    if (std::none_of(std::begin(kSession), std::end(kSession),
                     [&](std::string_view name) { return text.starts_with(name); }))
      environment.emplace_back(text);
  }
  return environment;
}

namespace {

using Clock = std::chrono::steady_clock;

// The texts as a null-terminated array of C strings, for an exec.
std::vector<char*> c_strings(const std::vector<std::string>& texts) {
  // The pointers point into texts and stay valid only while that vector lives unchanged.
  std::vector<char*> out;
  for (const std::string& text : texts) out.push_back(const_cast<char*>(text.c_str()));
  out.push_back(nullptr);
  return out;
}

// The child's side of spawn: only async-signal-safe calls until the exec. Writes
// errno to `exec_error` when the exec fails.
[[noreturn]] void exec_child(const fs::path& program, char* const* argv, char* const* envp,
                             int output, int exec_error) {
  ::setpgid(0, 0);
  // Standard input and error go to /dev/null and standard output to the pipe. If this fails the
  // child exits 127 without reporting errno, so the parent sees a start followed by status 127.
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(output, 1) < 0 || ::dup2(null_fd, 2) < 0)
    ::_exit(127);
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  // A process another thread forked may briefly hold the file open for writing.
  for (int attempt = 0; attempt < 20; ++attempt) {
    ::execve(program.c_str(), argv, envp);
    // A busy executable is retried 20 times, 50 ms apart, so about one second in all.
    if (errno != ETXTBSY) break;
    const timespec pause{0, 50'000'000};
    ::nanosleep(&pause, nullptr);
  }
  // errno is saved first because write may change it.
  const int error = errno;
  [[maybe_unused]] ssize_t ignored = ::write(exec_error, &error, sizeof error);
  ::_exit(127);
}

// Starts `program` in a process group of its own, its standard output on
// `output`. Fails, with the child reaped, when the exec did.
Result<pid_t> spawn(const fs::path& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& environment, int output) {
  // Both arrays are built before fork, so the child allocates nothing. With no arguments, the
  // program path becomes argv[0].
  std::vector<char*> argv = c_strings(args);
  if (args.empty()) argv.insert(argv.begin(), const_cast<char*>(program.c_str()));
  std::vector<char*> envp = c_strings(environment);
  // Tells the parent why the exec failed; closed by a successful exec.
  int exec_error[2];
  // The write end is close-on-exec: a successful exec closes it and the parent reads end-of-file,
  // while a failed exec sends the errno first.
  if (::pipe2(exec_error, O_CLOEXEC) != 0) return Error{"cannot make a pipe: " + errno_text()};
  const pid_t pid = ::fork();
  if (pid < 0) {
    const std::string error = errno_text();
    ::close(exec_error[0]);
    ::close(exec_error[1]);
    return Error{"cannot start " + program.string() + ": " + error};
  }
  // exec_child never returns, so only the parent runs past this line.
  if (pid == 0) exec_child(program, argv.data(), envp.data(), output, exec_error[1]);
  ::close(exec_error[1]);
  int child_error = 0;
  ssize_t got = 0;
  // The parent's write end was closed just above; otherwise this read would never see end-of-file.
  do {
    got = ::read(exec_error[0], &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  ::close(exec_error[0]);
  // Anything short of a full int means the exec succeeded.
  if (got != sizeof child_error) return pid;
  // The failed child is reaped before returning, so no zombie is left.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return Error{"cannot run " + program.string() + ": " + std::strerror(child_error)};
}

// What the program writes until it closes its output (or reading fails), at
// most `max_output` bytes of it; nothing when the deadline passes first.
std::optional<std::string> read_output(int fd, Clock::time_point deadline, std::size_t max_output) {
  std::string out;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The deadline is checked before each wait, so a silent program cannot hold the reader past
    // it.
    if (left.count() <= 0) return std::nullopt;
    pollfd poll_fd{fd, POLLIN, 0};
    const int ready =
        ::poll(&poll_fd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    // A poll error other than EINTR ends the read with what arrived so far.
    if (ready < 0 && errno != EINTR) return out;
    if (ready <= 0) continue;
    char piece[4096];
    const ssize_t got = ::read(fd, piece, sizeof piece);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return out;  // the program closed its output
    // Past max_output, the reader keeps draining but discards, so the program never blocks on a
    // full pipe. With a limit of 10000 and 9000 bytes held, a 4096-byte piece adds 1000.
    out.append(piece, std::min(static_cast<std::size_t>(got),
                               max_output - std::min(max_output, out.size())));
  }
}

// The program's wait status once it has ended; nothing when the deadline passes first.
Result<std::optional<int>> wait_until(pid_t pid, Clock::time_point deadline,
                                      const fs::path& program) {
  // Polls with WNOHANG every 10 ms, so the deadline is honoured without blocking.
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return std::optional<int>(status);
    if (done < 0 && errno != EINTR) return Error{"cannot wait for " + program.string()};
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Kills the program with whatever it started, and reaps it.
void stop_program(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  // After SIGKILL the program must end, so a blocking wait reaps it.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Result<ProgramOutput> run_program(const fs::path& program, const std::vector<std::string>& args,
                                  const std::vector<std::string>& environment,
                                  std::chrono::milliseconds time_limit, std::size_t max_output) {
  int pipe_fds[2];
  // The pipe is made close-on-exec; spawn moves the write end onto the child's standard output.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Error{"cannot make a pipe: " + errno_text()};
  Result<pid_t> pid = spawn(program, args, environment, pipe_fds[1]);
  ::close(pipe_fds[1]);
  // The parent closed its write end above, so read_output sees end-of-file once the program and
  // anything sharing its output close it.
  if (!pid) {
    ::close(pipe_fds[0]);
    return Error{pid.error};
  }
  // One deadline covers reading and waiting together, and it starts after the exec succeeded.
  const Clock::time_point deadline = Clock::now() + time_limit;
  std::optional<std::string> out = read_output(pipe_fds[0], deadline, max_output);
  ::close(pipe_fds[0]);
  std::optional<int> status;
  // The wait happens only if output ended in time. A timeout while reading goes straight to
  // stopping the program.
  if (out) {
    Result<std::optional<int>> waited = wait_until(*pid, deadline, program);
    if (!waited) return Error{waited.error};
    status = *waited;
  }
  // A timeout in either phase kills the program's group and reaps it before reporting.
  if (!status) {
    stop_program(*pid);
    return Error{program.string() + " did not finish within " + std::to_string(time_limit.count()) +
                 " ms and was stopped"};
  }
  // A program ended by a signal reports -1 as its exit code.
  return ProgramOutput{std::move(*out), WIFEXITED(*status) ? WEXITSTATUS(*status) : -1};
}

Status restart_process(const fs::path& executable, const std::vector<std::string>& args) {
  crash_flush(std::chrono::seconds(2));
  // execve replaces the image without flushing stdio buffers, so pending output is written now.
  std::fflush(stdout);
  std::fflush(stderr);
  std::vector<char*> argv = c_strings(args);
  // With no arguments, the executable path becomes argv[0].
  if (args.empty()) argv.insert(argv.begin(), const_cast<char*>(executable.c_str()));
  // Nothing of this program may outlive the exec: a listening socket or the
  // single-instance lock would keep the new one from starting, and an open
  // connection would keep the old page processes alive.
  close_everything_on_exec();
  // The old page processes end once their connections close, as children of the
  // new program; it reaps them (reap_children_of_previous_program).
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    // Any value inherited from an earlier restart is dropped, so only the current list is passed.
    if (!std::string_view(*entry).starts_with(std::string(kChildrenVariable) + "="))
      environment.emplace_back(*entry);
  }
  std::string children;
  for (pid_t child : child_processes()) {
    // Children 412 and 415 give "412,415".
    children += (children.empty() ? "" : ",") + std::to_string(child);
  }
  if (!children.empty()) environment.push_back(std::string(kChildrenVariable) + "=" + children);
  std::vector<char*> envp = c_strings(environment);
  ::execve(executable.c_str(), argv.data(), envp.data());
  // execve returns only on failure. By then every descriptor is already marked close-on-exec,
  // which matters only to a later exec.
  return Error{"cannot start " + executable.string() + ": " + errno_text()};
}

// Must run at start, before this program opens descriptors of its own without close-on-exec, or
// those would be noted as inherited too. Descriptors 0 to 2 and the listing's own descriptor are
// skipped.
void remember_inherited_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  std::vector<OpenFile>& files = inherited_descriptors();
  while (const dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    struct stat info {};
    if (fd <= 2 || fd == ::dirfd(dir) || ::fstat(fd, &info) != 0) continue;
    // Ours to keep only if a parent meant it for us: never one marked close-on-exec.
    if (::fcntl(fd, F_GETFD) & FD_CLOEXEC) continue;
    files.push_back({fd, info.st_dev, info.st_ino});
  }
  ::closedir(dir);
}

void reap_children_of_previous_program() {
  const char* text = std::getenv(kChildrenVariable);
  // A missing or empty variable means there is nothing to reap.
  if (!text || !*text) return;
  std::vector<pid_t> pids;
  for (const char* p = text; *p;) {
    char* end = nullptr;
    const long pid = std::strtol(p, &end, 10);
    // Parsing stops at the first text that is not a number. Zero and negative values are skipped.
    if (end == p) break;
    if (pid > 0) pids.push_back(static_cast<pid_t>(pid));
    // "412,415" yields 412, then 415. A separator other than a comma is not skipped, so parsing
    // ends there.
    p = *end == ',' ? end + 1 : end;
  }
  // Only those that are still ours: a pid is never waited for on someone else's behalf.
  const std::vector<pid_t> ours = child_processes();
  // Pids that are no longer this process's children are dropped.
  std::erase_if(pids,
                [&](pid_t pid) { return std::find(ours.begin(), ours.end(), pid) == ours.end(); });
  if (pids.empty()) return;
  // The std::thread constructor throws std::system_error when no thread can be started.
  try {
    // The detached thread blocks in waitpid for each pid in turn, so the caller never waits.
    std::thread([pids] {
      for (pid_t pid : pids) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread: a few zombies until the process ends; nothing else suffers.
  }
}

}  // namespace talvane
