/*
 * Saves front-end exports into a download folder. The name and size are checked first, then
 * missing folders are created with mode 0700 and the folder is opened once so every file is
 * created relative to it. Each candidate name is created with O_EXCL, and a name that already
 * exists moves the loop on to the next number. The content is written in full and flushed, the
 * file is removed if writing fails, and on success the folder itself is flushed too. Failures
 * carry an ExportError that tells the caller which argument was at fault.
 */
#include "export_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace talvane {
namespace fs = std::filesystem;
namespace {

using SaveResult = Result<fs::path, ExportError>;

SaveResult not_saved(const std::string& why) {
  return Error{ExportError::not_saved, why};
}

bool name_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// Setting bit 0x20 lowers an ASCII letter ('C' 0x43 becomes 'c' 0x63), so "a.CSV" passes; the dot
// itself must match exactly.
bool ends_with_csv(std::string_view name) {
  if (name.size() < 4) return false;
  std::string_view end = name.substr(name.size() - 4);
  return end[0] == '.' && (end[1] | 0x20) == 'c' && (end[2] | 0x20) == 's' &&
         (end[3] | 0x20) == 'v';
}

// Each missing folder on the way is made private to the user: exports hold
// the school's data.
Status make_folder(const fs::path& folder) {
  // Creates each prefix in turn ("/", "/home", "/home/u", ...) and ignores EEXIST, so folders that
  // already exist keep their mode.
  fs::path partial;
  for (const fs::path& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
      return Error{"cannot create the download folder " + partial.string() + ": " +
                   std::strerror(errno)};
  }
  return {};
}

// "name.csv", then "name (1).csv", "name (2).csv", ...
std::string numbered(std::string_view name, int number) {
  // The name has already passed check_export_name, so its last four characters are the extension:
  // "r.CSV" with number 2 gives "r (2).CSV", keeping the extension's case.
  if (number == 0) return std::string(name);
  std::string_view stem = name.substr(0, name.size() - 4);
  return std::string(stem) + " (" + std::to_string(number) + ")" +
         std::string(name.substr(name.size() - 4));
}

// Writes all of `content` and flushes it; the error number, or 0.
int write_whole(int fd, std::string_view content) {
  size_t written = 0;
  // Short writes resume at the offset reached and EINTR retries the call; a write of zero bytes is
  // treated as EIO so the loop cannot spin forever.
  while (written < content.size()) {
    ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    written += static_cast<size_t>(n);
  }
  return ::fsync(fd) == 0 ? 0 : errno;
}

}  // namespace

Status check_export_name(std::string_view name) {
  if (name.empty()) return Error{"the name is empty"};
  if (name.size() > kExportNameMaxLength)
    return Error{"the name is longer than " + std::to_string(kExportNameMaxLength) + " characters"};
  for (char c : name) {
    if (!name_character(c))
      return Error{"the name may hold only A-Z, a-z, 0-9, \".\", \"_\" and \"-\""};
  }
  if (name.front() == '.') return Error{"the name starts with a dot"};
  if (!ends_with_csv(name)) return Error{"the name does not end in .csv"};
  return {};
}

SaveResult save_export_file(const fs::path& folder, std::string_view name,
                            std::string_view content) {
  if (Status valid = check_export_name(name); !valid)
    return Error{ExportError::invalid_name, valid.error};
  if (content.size() > kExportContentMaxBytes)
    return Error{ExportError::too_large,
                 "the content is larger than " +
                     std::to_string(kExportContentMaxBytes / (1024 * 1024)) + " MiB"};
  if (!folder.is_absolute())
    return not_saved("the download folder is not an absolute path: " + folder.string());
  if (Status made = make_folder(folder); !made) return not_saved(made.error);
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0)
    return not_saved("cannot open the download folder " + folder.string() + ": " +
                     std::strerror(errno));

  // Starts as the "no free name" error, which is kept only if all 1000 names, from the plain one
  // to number 999, already exist.
  SaveResult result =
      not_saved("no free name for " + std::string(name) + " in " + folder.string() + " (" +
                std::to_string(kExportNumberedNames) + " numbered names taken)");
  for (int number = 0; number <= kExportNumberedNames; ++number) {
    std::string file = numbered(name, number);
    // O_EXCL: an existing file, or a link planted under the name, is never opened.
    int fd =
        ::openat(dir, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    fs::path path = folder / file;
    if (fd < 0) {
      result = not_saved("cannot create " + path.string() + ": " + std::strerror(errno));
      break;
    }
    int error = write_whole(fd, content);
    // An error from close is kept only when the write itself succeeded, so the first error is the
    // one reported.
    if (::close(fd) != 0 && !error) error = errno;
    if (error) {
      ::unlinkat(dir, file.c_str(), 0);
      result = not_saved("cannot write " + path.string() + ": " + std::strerror(error));
      break;
    }
    ::fsync(dir);  // the new name survives a power cut too
    result = path;
    break;
  }
  ::close(dir);
  return result;
}

}  // namespace talvane
