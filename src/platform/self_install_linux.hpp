#pragma once
// The host replacing its own executable with a newer build, and starting it again
// in the same process. The build is one ELF executable; see docs/host.md.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace talvane {

// True when `bytes` start like an ELF file.
bool is_elf_executable(std::string_view bytes);

// The running program's file, with symbolic links resolved.
Result<std::filesystem::path> running_executable();

// The arguments this process was started with, argv[0] included.
Result<std::vector<std::string>> process_arguments();

// Names of unfinished replacements of `executable` ("." + name + ".update-" + suffix).
bool is_install_temporary(const std::filesystem::path& executable,
                          const std::filesystem::path& candidate);

// Removes what an interrupted replacement of `executable` left behind.
void remove_stale_install_temporaries(const std::filesystem::path& executable);

// Writes `bytes` beside `executable` as a temporary file, flushes it and the folder,
// then renames it over `executable`: a crash leaves the old or the new program,
// never a part. Refuses anything that is not an ELF file, and a folder it cannot write.
Status replace_executable(const std::filesystem::path& executable, std::string_view bytes);

// Waits, on a thread of its own, for the page processes of the program that
// restart_process replaced, so they do not stay behind as zombies. Call at start.
void reap_children_of_previous_program();

// Flushes the crash reports and standard output, then runs `executable` in this
// process with `args`. Returns only when that could not be done.
Status restart_process(const std::filesystem::path& executable,
                       const std::vector<std::string>& args);

}  // namespace talvane
