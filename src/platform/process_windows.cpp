/*
 * Gets the executable path from GetModuleFileNameW, doubling its buffer until the name fits, and
 * splits the process command line with CommandLineToArgvW, converting each word to UTF-8.
 */
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "platform/process.hpp"

namespace talvane {
namespace fs = std::filesystem;
namespace {

std::string utf8(const wchar_t* text) {
  // With length -1 the returned size includes the terminating NUL, so a size of 1 means an empty
  // string.
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.pop_back();  // the terminating NUL
  return out;
}

}  // namespace

Result<fs::path> running_executable() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0)
      return Error{"cannot find the running program (error " + std::to_string(GetLastError()) +
                   ")"};
    // A result equal to the buffer size means the name was truncated, so the buffer doubles: 260,
    // then 520, and so on.
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
  std::error_code ec;
  fs::path resolved = fs::canonical(fs::path(path), ec);
  // If canonical fails, the unresolved module path is returned instead of an error.
  return ec ? fs::path(path) : resolved;
}

Result<std::vector<std::string>> process_arguments() {
  int count = 0;
  LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!words) return Error{"cannot read the command line"};
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(utf8(words[i]));
  LocalFree(words);
  return args;
}

}  // namespace talvane
