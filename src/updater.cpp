/*
 * Downloads an interface package, checks its SHA-256 against the expected hex text, and swaps it
 * into the application data folder. Downloads and digest checks may run at the same time for
 * several callers; only the replacement holds install_mutex. replace_package first writes a synced
 * temporary file. It then renames the current package to the previous name and the temporary file
 * to the current name, and restores the old name if the second rename fails.
 */
#include "updater.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>

#include "app_config.hpp"
#include "platform/app_data_dir.hpp"
#include "support/log.hpp"
#include "support/sha256.hpp"

namespace talvane {
namespace fs = std::filesystem;
namespace {

std::mutex install_mutex;

void log_error(const std::string& error) {
  log_line("[UPDATE - SPA] An error occured, please report this to the developer: " + error);
}

// Writes the whole body to a new file in `dir` and flushes it to disk, so a
// crash or a full disk never leaves a half-written package in place.
Result<fs::path> write_temporary(const fs::path& dir, const std::string& body) {
  std::random_device random;
  // A random suffix plus O_EXCL below makes the open fail rather than reuse a name that already
  // exists.
  fs::path path = dir / (std::string(kPackageFile) + "." + std::to_string(random()) + ".part");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return Result<fs::path>::failure(path.string() + ": " + std::strerror(errno));
  size_t written = 0;
  while (written < body.size()) {
    ssize_t n = ::write(fd, body.data() + written, body.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  // A short write keeps its errno, or EIO when errno is zero; the later steps keep the first error
  // found.
  int error = written == body.size() ? 0 : errno ? errno : EIO;
  // Synced before close so the data is on disk before any rename makes it the package.
  if (!error && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && !error) error = errno;
  if (error) {
    std::error_code ignored;
    fs::remove(path, ignored);
    return Result<fs::path>::failure(path.string() + ": " + std::strerror(error));
  }
  return Result<fs::path>::success(path);
}

// Syncs the folder so that the renames themselves persist; any failure here is ignored.
void sync_directory(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Moves the current package aside and the new one into place. On failure the
// old package is back under its own name and no temporary file remains.
Status replace_package(const fs::path& dir, const std::string& body) {
  Result<fs::path> temporary = write_temporary(dir, body);
  if (!temporary) return Status::failure("cannot write the new package: " + temporary.error);

  const fs::path current = dir / kPackageFile;
  const fs::path previous = dir / kPreviousPackageFile;
  std::error_code ec;
  bool had_package = fs::exists(current, ec);
  if (had_package) {
    fs::rename(current, previous, ec);
    if (ec) {
      fs::remove(*temporary, ec);
      return Status::failure("cannot move the package to " + previous.string() + ": " +
                             ec.message());
    }
  }
  fs::rename(*temporary, current, ec);
  if (ec) {
    std::string why = ec.message();
    std::error_code ignored;
    // Puts the old package back under its own name, so a failed swap leaves the previous package
    // in use.
    if (had_package) fs::rename(previous, current, ignored);
    fs::remove(*temporary, ignored);
    return Status::failure("cannot put the new package in place: " + why);
  }
  sync_directory(dir);
  return Status::success();
}

}  // namespace

bool install_package(const std::string& url, const std::string& sha256,
                     const PackageSettings& settings, const PackageServices& services) {
  HttpRequest request;
  request.url = url;
  request.headers = {{"User-Agent", kUserAgent}, {"Authorization", settings.package_key}};
  Result<HttpResponse> response = services.send(request);
  if (!response) {
    services.message_box({kUpdateFailureTitle, "Error: " + response.error, MessageIcon::error});
    log_error(response.error);
    return false;
  }

  std::string digest = sha256_hex(response->body);
  // The digest must equal the expected text exactly. Unlike a failed download, a mismatch is only
  // logged, with no message box.
  if (digest != sha256) {
    log_line(
        "[UPDATE - SPA] Aborting. SHA256 mismatch between the downloaded file and the "
        "management server: " +
        digest + " != " + sha256);
    return false;
  }

  Result<fs::path> dir = app_data_dir();
  if (!dir) {
    log_error(dir.error);
    return false;
  }
  // The lock is held only for the replacement, so two downloads may still run at once.
  std::lock_guard lock(install_mutex);
  Status replaced = replace_package(*dir, response->body);
  if (!replaced) {
    log_error(replaced.error);
    return false;
  }
  return true;
}

}  // namespace talvane
