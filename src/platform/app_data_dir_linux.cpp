#include <cstdlib>

#include "platform/app_data_dir.hpp"

namespace talvane {
namespace fs = std::filesystem;

Result<fs::path> roaming_config_dir() {
  // XDG: an unset, empty or relative XDG_CONFIG_HOME falls back to ~/.config.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg);
  const char* home = std::getenv("HOME");
  if (home && *home && fs::path(home).is_absolute()) return fs::path(home) / ".config";
  return Error{"Unknown Application Config Dir"};
}

}  // namespace talvane
