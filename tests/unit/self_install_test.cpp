/*
 * Tests how leading bytes pick an installer kind, the ELF check, and the Linux self-install steps
 * that replace the running program, clear leftover temporaries and restart the process. The
 * InstallDir fixture gives each test a fresh temporary folder holding an executable "talvane" with
 * the old build, and tests then inspect its bytes, mode, inode and folder listing. Tests that drop
 * privileges or replace the process image run the call in a forked child and pass the outcome back
 * through a pipe or the exit status.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "platform/installer_kind.hpp"
#include "platform/self_install_linux.hpp"

namespace talvane {
namespace {
namespace fs = std::filesystem;
using namespace std::string_literals;

TEST(InstallerKind, ToldByTheFirstBytes) {
  struct Case {
    std::string bytes;
    InstallerKind kind;
  };
  const std::vector<Case> cases = {
      {"PK\x03\x04rest of a zip"s, InstallerKind::zip},
      {"MZ\x90\x00"s, InstallerKind::exe},
      {"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1\x00\x00"s, InstallerKind::msi},
      {"PK\x05\x06"s, InstallerKind::unknown},  // an empty archive holds no installer
      {"\xD0\xCF\x11\xE0"s, InstallerKind::unknown},
      {"M"s, InstallerKind::unknown},
      {"\x7f"
       "ELF"s,
       InstallerKind::unknown},
      {""s, InstallerKind::unknown},
  };
  // Streaming the bytes names the failing case in the message.
  for (const Case& c : cases) EXPECT_EQ(installer_kind(c.bytes), c.kind) << c.bytes;
}

// Only a full four-byte signature passes: three of its bytes are not enough.
TEST(SelfInstall, ElfHeaderIsRequired) {
  EXPECT_TRUE(
      is_elf_executable("\x7f"
                        "ELF\x02\x01"s));
  EXPECT_FALSE(
      is_elf_executable("\x7f"
                        "EL"s));
  EXPECT_FALSE(is_elf_executable("MZ\x90"s));
  EXPECT_FALSE(is_elf_executable(""));
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The stream is a temporary, so it is flushed and closed at the end of this statement, before any
// later read.
void write(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Keeps file names only, in a set, so listings compare without regard to directory order.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

struct InstallDir : ::testing::Test {
  fs::path dir;
  fs::path program;
  // Both builds start with the ELF signature so replace_executable accepts them, and their
  // contents differ so a replacement is visible.
  const std::string old_build =
      "\x7f"
      "ELF old build"s;
  const std::string new_build =
      "\x7f"
      "ELF new build, a little longer"s;

  void SetUp() override {
    // mkdtemp rewrites the trailing six X's in place, which is why the buffer of name is passed
    // and then read back.
    std::string name = (fs::temp_directory_path() / "talvane-self-install-XXXXXX").string();
    ASSERT_NE(::mkdtemp(name.data()), nullptr);
    dir = name;
    program = dir / "talvane";
    write(program, old_build);
    // The known mode lets the replace test check that it carries over to the new file.
    fs::permissions(program, fs::perms(0755));
  }
  // One test leaves the folder at 0555, and remove_all could not delete its entries without write
  // permission restored first.
  void TearDown() override {
    ::chmod(dir.c_str(), 0700);
    fs::remove_all(dir);
  }
};

// Only ".talvane.update-" plus a suffix belongs to this program: the test expects a different
// program name, or a missing leading dot, to keep a file in place.
TEST_F(InstallDir, ReplacesTheProgramInOneStepAndRemovesStaleTemporaries) {
  write(dir / ".talvane.update-Ab12Cd", "half a build from a crash");
  write(dir / ".other.update-Ab12Cd", "someone else's");
  write(dir / "talvane.update-Ab12Cd", "not ours either");
  // Taken to compare inodes after the replacement.
  struct stat before {};
  ASSERT_EQ(::stat(program.c_str(), &before), 0);

  Status replaced = replace_executable(program, new_build);
  ASSERT_TRUE(replaced) << replaced.error;
  EXPECT_EQ(read(program), new_build);
  struct stat after {};
  ASSERT_EQ(::stat(program.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0755u);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file renamed into place, not rewritten
  EXPECT_EQ(names_in(dir),
            (std::set<std::string>{"talvane", ".other.update-Ab12Cd", "talvane.update-Ab12Cd"}));
}

TEST_F(InstallDir, StaleTemporariesGoAtStartToo) {
  write(dir / ".talvane.update-x1", "left by a crash");
  remove_stale_install_temporaries(program);
  EXPECT_EQ(names_in(dir), std::set<std::string>{"talvane"});
  EXPECT_EQ(read(program), old_build);
}

TEST_F(InstallDir, RefusesAnythingButAnElfFile) {
  // Each refusal must leave the old build and no temporary behind.
  for (const std::string& bytes : {"MZ\x90\x00 a windows installer"s, "PK\x03\x04"s, ""s}) {
    Status replaced = replace_executable(program, bytes);
    ASSERT_FALSE(replaced);
    EXPECT_NE(replaced.error.find("not a Linux executable"), std::string::npos) << replaced.error;
    EXPECT_EQ(read(program), old_build);
    EXPECT_EQ(names_in(dir), std::set<std::string>{"talvane"});
  }
}

TEST_F(InstallDir, RefusesAFolderItCannotWrite) {
  // Read and search only, so creating a temporary in the folder fails.
  ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
  // root writes anywhere, so the attempt runs as an unprivileged user in a child.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    // If running as root, the child switches to another id; if that fails it exits with 3, which
    // the parent's exit-status check reports.
    if (::geteuid() == 0 &&
        (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0))
      ::_exit(3);
    Status replaced = replace_executable(program, new_build);
    // The child ends with _exit, so gtest expectations made here would not reach the parent; the
    // result travels through the pipe instead.
    const std::string report = replaced ? "installed" : replaced.error;
    (void)!::write(pipe_fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string report;
  char buffer[512];
  // End of file comes only once every write end is closed, hence the parent closed its own copy
  // first.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(report.find("is not writable"), std::string::npos) << report;
  // The error must name the folder that could not be written.
  EXPECT_NE(report.find(dir.string()), std::string::npos) << report;
  EXPECT_EQ(read(program), old_build);
  EXPECT_EQ(names_in(dir), std::set<std::string>{"talvane"});
}

TEST(SelfInstall, KnowsItsProgramAndArguments) {
  Result<fs::path> program = running_executable();
  ASSERT_TRUE(program) << program.error;
  // program_invocation_name holds argv[0] of the test binary, so both checks tie the results to
  // this process.
  EXPECT_EQ(program->filename(), fs::path(program_invocation_name).filename());
  Result<std::vector<std::string>> args = process_arguments();
  ASSERT_TRUE(args) << args.error;
  ASSERT_FALSE(args->empty());
  EXPECT_EQ(args->front(), program_invocation_name);
}

TEST(SelfInstall, RestartRunsTheProgramInTheSameProcessWithTheArguments) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The arguments arrive unchanged: the exit code is the count of them.
    restart_process("/bin/sh", {"sh", "-c", "exit $#", "sh", "a b", "", "c"});
    ::_exit(99);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);

  // In the parent itself a failed restart must return a Status naming the path rather than end the
  // process.
  Status failed = restart_process("/nonexistent/talvane", {"talvane"});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error.find("/nonexistent/talvane"), std::string::npos);
}

TEST(SelfInstall, RestartClosesDescriptorsAndNamesTheChildrenLeftBehind) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // The script reports " open" if this descriptor reached the new program, which makes the two
  // halves of the text differ.
  int kept[2];  // not close-on-exec: must still not reach the new program
  ASSERT_EQ(::pipe(kept), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(out[1], 1);
    // The helper shares stdout with the child, so the script's closing kill is also what lets the
    // parent's read see end of file.
    const pid_t helper = ::fork();
    if (helper == 0) {
      ::pause();
      ::_exit(0);
    }
    const std::string fd = std::to_string(kept[1]);
    // The script prints the variable, "=" and the helper's pid, so a correct hand-over yields
    // "1234=1234" for a helper with pid 1234.
    restart_process("/bin/sh", {"sh", "-c",
                                "printf '%s' \"$TALVANE_PREVIOUS_CHILDREN=" +
                                    std::to_string(helper) + "\"; if [ -e /proc/self/fd/" + fd +
                                    " ]; then printf ' open'; fi; kill " + std::to_string(helper)});
    ::_exit(99);
  }
  ::close(out[1]);
  ::close(kept[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(out[0]);
  ::close(kept[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // "<the helper's pid>=<the helper's pid>": handed over, and no descriptor but 0-2 survived.
  const size_t equals = text.find('=');
  ASSERT_NE(equals, std::string::npos) << text;
  EXPECT_EQ(text.substr(0, equals), text.substr(equals + 1)) << text;
}

}  // namespace
}  // namespace talvane
