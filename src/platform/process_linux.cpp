/*
 * Finds the running program through /proc/self/exe and splits /proc/self/cmdline at NUL bytes into
 * arguments.
 */
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/process.hpp"

namespace talvane {
namespace fs = std::filesystem;

Result<fs::path> running_executable() {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Error{"cannot find the running program: " + ec.message()};
  return path;
}

Result<std::vector<std::string>> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return Error{"cannot read /proc/self/cmdline"};
  // The file is read whole, in binary mode, so embedded NULs survive.
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  std::vector<std::string> args;
  size_t start = 0;
  // Each NUL ends one argument. The final NUL ends the loop without adding an empty argument, and
  // "a\0\0b\0" gives "a", "", "b".
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    args.emplace_back(text, start, end - start);
    start = end + 1;
  }
  return args;
}

}  // namespace talvane
