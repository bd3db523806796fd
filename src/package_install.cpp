#include "package_install.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>

#include "app_config.hpp"
#include "support/log.hpp"
#include "support/sha256.hpp"

namespace talvane {
namespace fs = std::filesystem;
namespace {

std::mutex install_mutex;

void log_error(const std::string& error) {
  log_line("[UPDATE - SPA] An error occured, please report this to the developer: " + error);
}

fs::path temporary_name(const fs::path& dir) {
  std::random_device random;
  return dir / (std::string(kPackageFile) + "." + std::to_string(random()) + kTemporarySuffix);
}

// Writes the whole body to a new file in `dir` and flushes it to disk, so a
// crash or a full disk never leaves a half-written package in place.
Result<fs::path> write_temporary(const fs::path& dir, const std::string& body) {
  fs::path path = temporary_name(dir);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return Error{path.string() + ": " + std::strerror(errno)};
  size_t written = 0;
  while (written < body.size()) {
    ssize_t n = ::write(fd, body.data() + written, body.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  int error = written == body.size() ? 0 : errno ? errno : EIO;
  if (!error && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && !error) error = errno;
  if (error) {
    std::error_code ignored;
    fs::remove(path, ignored);
    return Error{path.string() + ": " + std::strerror(error)};
  }
  return path;
}

void sync_directory(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Makes `.old` a second name of the current package. A hard link (a copy where
// links are not possible) under a temporary name, then one rename, so both
// names always hold a whole package.
Status keep_previous(const PackageStore& store) {
  fs::path temporary = temporary_name(store.dir);
  std::error_code ec;
  fs::create_hard_link(store.package(), temporary, ec);
  if (ec) fs::copy_file(store.package(), temporary, ec);
  if (!ec) fs::rename(temporary, store.previous(), ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return Error{"cannot keep the previous package as " + store.previous().string() + ": " +
                 ec.message()};
  }
  return {};
}

// Puts the new package in place with a single rename over the current one, so a
// crash at any moment leaves either the old or the new package, never none.
Status replace_package(const PackageStore& store, const std::string& body) {
  Result<fs::path> temporary = write_temporary(store.dir, body);
  if (!temporary) return Error{"cannot write the new package: " + temporary.error};

  std::error_code ec;
  if (fs::exists(store.package(), ec)) {
    if (Status kept = keep_previous(store); !kept) {
      fs::remove(*temporary, ec);
      return kept;
    }
  }
  fs::rename(*temporary, store.package(), ec);
  if (ec) {
    std::string why = ec.message();
    std::error_code ignored;
    fs::remove(*temporary, ignored);
    return Error{"cannot put the new package in place: " + why};
  }
  sync_directory(store.dir);
  return {};
}

}  // namespace

HttpRequest management_request(const std::string& url, const Settings& settings) {
  HttpRequest request;
  request.url = url;
  request.headers = {{"User-Agent", kUserAgent}};
  request.credentials_origin = settings.server_url;
  request.max_body_bytes = settings.max_download_bytes;
  if (!settings.ca_file.empty()) request.ca_file = settings.ca_file;
  return request;
}

void remove_stale_temporaries(const PackageStore& store) {
  const std::string prefix = std::string(kPackageFile) + ".";
  std::error_code ec;
  for (fs::directory_iterator it(store.dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > prefix.size() + std::strlen(kTemporarySuffix) && name.starts_with(prefix) &&
        name.ends_with(kTemporarySuffix)) {
      std::error_code ignored;
      if (fs::remove(it->path(), ignored))
        log_line("[ZIPDIST] Removed a stale temporary file: " + name);
    }
  }
}

bool install_package(const std::string& url, const std::string& sha256, const PackageStore& store,
                     const Settings& settings, const PackageServices& services) {
  HttpRequest request = management_request(url, settings);
  request.credentials = {{"Authorization", settings.package_key}};
  Result<HttpResponse> response = services.send(request);
  if (!response) {
    services.message_box({kUpdateFailureTitle, "Error: " + response.error, MessageIcon::error});
    log_error(response.error);
    return false;
  }

  std::string digest = sha256_hex(response->body);
  if (digest != sha256) {
    log_line(
        "[UPDATE - SPA] Aborting. SHA256 mismatch between the downloaded file and the "
        "management server: " +
        digest + " != " + sha256);
    return false;
  }

  std::lock_guard lock(install_mutex);
  Status replaced = replace_package(store, response->body);
  if (!replaced) {
    log_error(replaced.error);
    return false;
  }
  return true;
}

}  // namespace talvane
