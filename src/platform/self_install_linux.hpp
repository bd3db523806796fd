#pragma once
// The host replacing its own executable with a newer build, and starting it again
// in the same process. The build is one ELF executable; see docs/host.md.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "support/result.hpp"

namespace talvane {

// True when `bytes` start like an ELF file.
bool is_elf_executable(std::string_view bytes);

// Names of unfinished replacements of `executable` ("." + name + ".update-" + suffix).
bool is_install_temporary(const std::filesystem::path& executable,
                          const std::filesystem::path& candidate);

// Removes what an interrupted replacement of `executable` left behind.
void remove_stale_install_temporaries(const std::filesystem::path& executable);

// Writes `bytes` beside `executable` as a temporary file, flushes it and the folder,
// then renames it over `executable`: a crash leaves the old or the new program,
// never a part. Refuses anything that is not an ELF file, and a folder it cannot write.
Status replace_executable(const std::filesystem::path& executable, std::string_view bytes);

// A new file beside the program, named as an install temporary, where a build is written
// before it replaces the program. Closed and removed when dropped, unless put in place.
class InstallTemporary {
 public:
  InstallTemporary() = default;
  InstallTemporary(InstallTemporary&& other) noexcept;
  InstallTemporary& operator=(InstallTemporary&& other) noexcept;
  ~InstallTemporary();

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t size() const { return size_; }

  friend Result<InstallTemporary> create_install_temporary(const std::filesystem::path& executable);
  friend Status write_install_temporary(InstallTemporary& file, std::string_view bytes);
  friend Status seal_install_temporary(InstallTemporary& file);
  friend Status put_in_place(InstallTemporary& file, const std::filesystem::path& executable);

 private:
  void drop();
  int fd_ = -1;
  std::filesystem::path path_;
  std::uint64_t size_ = 0;
};

// Removes stale temporaries of `executable`, then creates a fresh one (mode 0600). Fails when
// the folder is not writable.
Result<InstallTemporary> create_install_temporary(const std::filesystem::path& executable);
Status write_install_temporary(InstallTemporary& file, std::string_view bytes);
// Refuses anything that is not an ELF file; makes the file executable, flushes and closes it.
Status seal_install_temporary(InstallTemporary& file);
// Renames the sealed file over `executable` and flushes the folder: a crash leaves the old or
// the new program, never a part.
Status put_in_place(InstallTemporary& file, const std::filesystem::path& executable);

// What a program printed on standard output, and how it ended.
struct ProgramOutput {
  std::string out;    // at most the asked number of bytes
  int exit_code = 0;  // -1: ended by a signal
};

// Runs `program` with `args` (argv[0] is the program's path) and `environment` ("NAME=value"),
// no standard input, standard error discarded and no other descriptor of this process
// inherited; keeps at most `max_output` bytes of its standard output. Past `time_limit` it is
// killed (with whatever it started) and this fails.
Result<ProgramOutput> run_program(const std::filesystem::path& program,
                                  const std::vector<std::string>& args,
                                  const std::vector<std::string>& environment,
                                  std::chrono::milliseconds time_limit, std::size_t max_output);

// This process's environment without what lets a program reach the desktop session (display,
// session bus, runtime folder): a build that does not know --version cannot open a window.
std::vector<std::string> environment_without_session();

// Notes the descriptors this process was started with (above standard error), so that
// restart_process hands them on to the new program: a compositor that started us (cage)
// watches one of them and ends the display when it closes. Call first thing in main.
void remember_inherited_descriptors();

// Waits, on a thread of its own, for the page processes of the program that
// restart_process replaced, so they do not stay behind as zombies. Call at start.
void reap_children_of_previous_program();

// Flushes the crash reports and standard output, then runs `executable` in this
// process with `args`. Returns only when that could not be done.
Status restart_process(const std::filesystem::path& executable,
                       const std::vector<std::string>& args);

}  // namespace talvane
