#pragma once
// The running program: its file and the arguments it was started with
// (process_linux.cpp, process_windows.cpp).
#include <filesystem>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace talvane {

// The running program's file, with symbolic links resolved.
Result<std::filesystem::path> running_executable();

// The arguments this process was started with, argv[0] included, as the
// operating system keeps them (untouched by toolkits that take their options
// out of argv).
Result<std::vector<std::string>> process_arguments();

}  // namespace talvane
