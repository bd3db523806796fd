#pragma once
// Windows: runs the downloaded installer and ends this process; the installer
// starts the new version. Built on Windows only (CMake picks *_windows.cpp there).
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace talvane {

// `bytes` is an NSIS/EXE installer, an MSI package, or a ZIP archive holding one
// (see installer_kind). Returns only on failure; on success the process exits with 0.
Status install_windows_update(std::string_view bytes, const std::string& install_mode,
                              const std::vector<std::string>& args);

}  // namespace talvane
