#include "platform/app_data_dir.hpp"

#include <cstdlib>
#include <system_error>

#ifdef _WIN32
#include <shlobj.h>
#endif

namespace talvane {
namespace fs = std::filesystem;

namespace {

Result<fs::path> roaming_config_dir() {
#ifdef _WIN32
  PWSTR raw = nullptr;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &raw))) {
    CoTaskMemFree(raw);
    return Error{"Unknown Application Config Dir"};
  }
  fs::path dir(raw);
  CoTaskMemFree(raw);
  return dir;
#else
  // XDG: an unset, empty or relative XDG_CONFIG_HOME falls back to ~/.config.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg);
  const char* home = std::getenv("HOME");
  if (home && *home && fs::path(home).is_absolute()) return fs::path(home) / ".config";
  return Error{"Unknown Application Config Dir"};
#endif
}

}  // namespace

Result<fs::path> app_data_dir() {
  Result<fs::path> base = roaming_config_dir();
  if (!base) return base;
  return *base / kAppIdentifier;
}

Status ensure_app_data_dir() {
  Result<fs::path> dir = app_data_dir();
  if (!dir) return Error{dir.error};
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return Error{ec.message()};
  return {};
}

}  // namespace talvane
