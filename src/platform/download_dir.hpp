#pragma once
// The user's download folder, where exported files are saved unless the
// deployment names another one.
#include <filesystem>
#include <optional>
#include <string_view>

#include "support/result.hpp"

namespace talvane {

// XDG_DOWNLOAD_DIR of a user-dirs.dirs text, read the way GLib reads it: the
// last line that sets it usably, "$HOME" at the start standing for `home`, any
// other value absolute, one trailing slash dropped. Nothing when none does.
std::optional<std::filesystem::path> xdg_download_dir(std::string_view user_dirs,
                                                      const std::filesystem::path& home);

// The download folder of a user with this home and XDG configuration folder:
// XDG_DOWNLOAD_DIR from `config_home`/user-dirs.dirs, else `home`/Downloads.
std::filesystem::path download_dir_of(const std::filesystem::path& home,
                                      const std::filesystem::path& config_home);

// The running user's download folder: download_dir_of the user's home and XDG
// configuration folder (download_dir_linux.cpp), the Downloads known folder on
// Windows (download_dir_windows.cpp). Fails when the user has no home folder.
Result<std::filesystem::path> user_download_dir();

}  // namespace talvane
