#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/download_dir.hpp"

namespace talvane {
namespace fs = std::filesystem;

Result<fs::path> user_download_dir() {
  // As GLib: HOME when set, else the password database; XDG_CONFIG_HOME when
  // absolute, else ~/.config.
  fs::path home;
  if (const char* env = std::getenv("HOME"); env && fs::path(env).is_absolute()) {
    home = env;
  } else if (const passwd* entry = ::getpwuid(::getuid());
             entry && entry->pw_dir && fs::path(entry->pw_dir).is_absolute()) {
    home = entry->pw_dir;
  } else {
    return Error{"the user has no home folder for downloads"};
  }
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  fs::path config = xdg && fs::path(xdg).is_absolute() ? fs::path(xdg) : home / ".config";
  return download_dir_of(home, config);
}

}  // namespace talvane
