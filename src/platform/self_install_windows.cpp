/*
 * Turns downloaded update bytes into a running installer, then ends this process.
 * install_windows_update sorts the bytes by installer_kind and writes them into a folder under the
 * temporary directory. A ZIP is unpacked there with tar.exe, and the first .exe or .msi found is
 * used. It then builds a quoted command line, starts it through run without waiting, flushes the
 * crash reports and output, and exits with code 0.
 */
#include "platform/self_install_windows.hpp"

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/crash_report.hpp"
#include "platform/installer_kind.hpp"

namespace talvane {
namespace fs = std::filesystem;
namespace {

// One argument quoted the way CommandLineToArgvW reads it back.
std::wstring command_line_quoted(const std::wstring& arg) {
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Before a quote, the pending backslashes are doubled and one more escapes the quote. Before
    // any other character they stay as they were.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  // Trailing backslashes are doubled because the closing quote follows them.
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

// Truncates an existing file. Checking the stream after close catches a failed open, write or
// close.
Status write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return Error{"cannot write " + path.string()};
  return {};
}

// With no application name, the first token of the command line names the program. CreateProcessW
// may write into the line, so it is taken by value. Both handles are closed at once and nothing
// waits, so the installer runs on after this process ends.
Status run(std::wstring command_line) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process))
    return Error{"cannot start the installer (error " + std::to_string(GetLastError()) + ")"};
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return {};
}

// The first installer in the unpacked archive.
Result<fs::path> installer_in(const fs::path& dir) {
  // The error_code overload makes a missing or unreadable folder end the loop instead of throwing.
  // "First" is whichever entry the iterator yields first.
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(dir, ec)) {
    const auto extension = entry.path().extension();
    if (extension == ".exe" || extension == ".msi") return entry.path();
  }
  return Error{"the update archive holds no installer"};
}

}  // namespace

Status install_windows_update(std::string_view bytes, const std::string& install_mode,
                              const std::vector<std::string>& args) {
  // Unknown bytes are refused before anything is written to disk.
  InstallerKind kind = installer_kind(bytes);
  if (kind == InstallerKind::unknown)
    return Error{"the update is not an installer (unknown file kind)"};
  std::error_code ec;
  // The process id in the name keeps two running processes apart. A second update by the same
  // process reuses and overwrites the folder.
  const fs::path dir =
      fs::temp_directory_path(ec) / ("talvane-update-" + std::to_string(GetCurrentProcessId()));
  fs::create_directories(dir, ec);
  if (ec) return Error{"cannot create " + dir.string() + ": " + ec.message()};

  fs::path installer = dir / (kind == InstallerKind::msi ? "setup.msi" : "setup.exe");
  if (kind == InstallerKind::zip) {
    const fs::path archive = dir / "update.zip";
    if (Status written = write_file(archive, bytes); !written) return written;
    // tar.exe ships with Windows 10 and later and unpacks ZIP archives.
    std::wstring unpack = L"tar.exe -xf " + command_line_quoted(archive.wstring()) + L" -C " +
                          command_line_quoted(dir.wstring());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, unpack.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &process))
      return Error{"cannot unpack the update archive"};
    // Waits for tar to end, so the search below sees the unpacked files.
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    Result<fs::path> found = installer_in(dir);
    if (!found) return Error{found.error};
    installer = *found;
  } else if (Status written = write_file(installer, bytes); !written) {
    return written;
  }

  // Any mode other than "quiet" gives /passive for MSI and /P for the EXE installer.
  const bool quiet = install_mode == "quiet";
  std::wstring passed;
  // args[0] is skipped. The rest follow /ARGS, each quoted.
  for (size_t i = 1; i < args.size(); ++i)
    passed += L" " + command_line_quoted(fs::path(args[i]).wstring());
  std::wstring command;
  // Chosen by the final installer's extension, so a ZIP holding an MSI goes through msiexec.
  if (installer.extension() == ".msi") {
    command = L"msiexec.exe /i " + command_line_quoted(installer.wstring()) +
              (quiet ? L" /quiet" : L" /passive") + L" /norestart AUTOLAUNCHAPP=True";
  } else {
    command =
        command_line_quoted(installer.wstring()) + (quiet ? L" /S" : L" /P") + L" /ARGS" + passed;
  }
  // On failure this process keeps running and the caller gets the error.
  if (Status started = run(command); !started) return started;

  // The installer replaces this program's files: end now, as the shell's exit would.
  crash_flush(std::chrono::seconds(2));
  // ExitProcess skips the C library's exit handling, so buffered output is flushed by hand first.
  std::fflush(stdout);
  std::fflush(stderr);
  ExitProcess(0);
}

}  // namespace talvane
