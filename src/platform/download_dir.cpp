/*
 * Finds the download folder from the text of an XDG user-dirs.dirs file: each line is matched on
 * its own, the last usable XDG_DOWNLOAD_DIR line wins, and without such a line or without the file
 * the folder is Downloads below home.
 */
#include "platform/download_dir.hpp"

#include <fstream>
#include <sstream>
#include <string>

namespace talvane {
namespace fs = std::filesystem;

namespace {

void skip_blanks(std::string_view& text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
}

// The folder one line sets, or nothing when it is not an XDG_DOWNLOAD_DIR line
// GLib would take.
std::optional<fs::path> download_line(std::string_view line, const fs::path& home) {
  skip_blanks(line);
  constexpr std::string_view key = "XDG_DOWNLOAD_DIR";
  if (!line.starts_with(key)) return std::nullopt;
  line.remove_prefix(key.size());
  skip_blanks(line);
  if (!line.starts_with('=')) return std::nullopt;
  line.remove_prefix(1);
  skip_blanks(line);
  if (!line.starts_with('"')) return std::nullopt;
  line.remove_prefix(1);
  // A value starting "$HOME" is taken below home; any other must be absolute. The closing quote is
  // the last one on the line.
  bool relative = line.starts_with("$HOME");
  if (relative)
    line.remove_prefix(5);
  else if (!line.starts_with('/'))
    return std::nullopt;
  size_t quote = line.rfind('"');
  if (quote == std::string_view::npos) return std::nullopt;
  std::string value(line.substr(0, quote));
  if (!value.empty() && value.back() == '/') value.pop_back();
  // An absolute value of just "/" is empty once its slash is dropped and counts as unusable.
  if (!relative) return value.empty() ? std::nullopt : std::optional<fs::path>(value);
  // "$HOME/Downloads" and "$HOME" alike: the rest is below the home folder.
  std::string_view rest = value;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  // With home /home/a, "$HOME/Downloads" gives /home/a/Downloads and "$HOME" gives /home/a.
  return rest.empty() ? home : home / fs::path(rest);
}

}  // namespace

std::optional<fs::path> xdg_download_dir(std::string_view user_dirs, const fs::path& home) {
  std::optional<fs::path> found;
  while (!user_dirs.empty()) {
    size_t end = user_dirs.find('\n');
    std::string_view line = user_dirs.substr(0, end);
    if (auto dir = download_line(line, home)) found = std::move(dir);
    // A last line without a newline is still read.
    if (end == std::string_view::npos) break;
    user_dirs.remove_prefix(end + 1);
  }
  return found;
}

fs::path download_dir_of(const fs::path& home, const fs::path& config_home) {
  std::ifstream in(config_home / "user-dirs.dirs", std::ios::binary);
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    if (auto dir = xdg_download_dir(text.str(), home)) return *dir;
  }
  return home / "Downloads";
}

}  // namespace talvane
