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
    return Result<fs::path>::failure("Unknown Application Config Dir");
  }
  fs::path dir(raw);
  CoTaskMemFree(raw);
  return Result<fs::path>::success(dir);
#else
  // XDG: an unset, empty or relative XDG_CONFIG_HOME falls back to ~/.config.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg && fs::path(xdg).is_absolute()) return Result<fs::path>::success(fs::path(xdg));
  const char* home = std::getenv("HOME");
  if (home && *home && fs::path(home).is_absolute())
    return Result<fs::path>::success(fs::path(home) / ".config");
  return Result<fs::path>::failure("Unknown Application Config Dir");
#endif
}

}  // namespace

Result<fs::path> app_data_dir() {
  Result<fs::path> base = roaming_config_dir();
  if (!base) return base;
  return Result<fs::path>::success(*base / kAppIdentifier);
}

Status ensure_app_data_dir() {
  Result<fs::path> dir = app_data_dir();
  if (!dir) return Status::failure(dir.error);
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return Status::failure(ec.message());
  return Status::success();
}

}  // namespace talvane
