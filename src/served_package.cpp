/*
 * Keeps one opened package per file identity. current_package stats the file, reuses the cached
 * OpenPackage while the identity matches, and otherwise runs the caller's check, opens the archive
 * and stats again to confirm the file was not replaced meanwhile. read_package_entry then serves
 * entries from that package under its own mutex, keeping copies in memory within a byte budget.
 */
#include "served_package.hpp"

#include <sys/stat.h>

#include <algorithm>

namespace talvane {

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  // The modification time is folded into nanoseconds, so 10 s and 5 ns becomes 10'000'000'005 and
  // a rewrite within the same second can still change the identity.
  return FileIdentity{info.st_dev, info.st_ino, info.st_size,
                      std::int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec};
}

std::shared_ptr<OpenPackage> current_package(PackageCache& cache, const std::filesystem::path& path,
                                             const std::function<bool()>& check) {
  std::optional<FileIdentity> now = file_identity(path);
  // The cache lock is held through check() and zip_open, so concurrent requests for a new file
  // wait for one result instead of checking it twice.
  std::lock_guard lock(cache.mutex);
  // A replacement between the check, the opening and the second look means
  // they may have seen different files: look again, a few times at most.
  for (int attempt = 0; now && attempt < 3; ++attempt) {
    if (cache.current && cache.current->identity == *now) return cache.current;
    auto package = std::make_shared<OpenPackage>();
    package->identity = *now;
    package->usable = check();
    if (package->usable) {
      Result<ZipArchive> archive = zip_open(path);
      if (archive)
        package->archive = std::move(*archive);
      else
        package->open_error = archive.error;
    }
    std::optional<FileIdentity> after = file_identity(path);
    if (after && *after == *now) {
      // A failed opening is tried again with the next request.
      if (package->open_error.empty()) cache.current = package;
      return package;
    }
    now = after;
  }
  // Reached when the file is missing or changed on all three attempts; the stale package is
  // dropped so nothing keeps serving it.
  cache.current.reset();
  return nullptr;
}

EntryRead read_package_entry(OpenPackage& package, const std::string& name,
                             std::size_t cache_budget) {
  std::lock_guard lock(package.mutex);
  if (auto cached = package.entries.find(name); cached != package.entries.end())
    return cached->second;
  if (!package.archive) return Error{EntryError::unreadable, "the package is not open"};
  EntryBytes bytes = package.archive->read_entry(name);
  if (!bytes) return Error{bytes.code, std::move(bytes.error)};
  auto content = std::make_shared<const std::string>(std::move(*bytes));
  // The remaining budget stops at zero: with a budget of 100 and 120 bytes already cached it is 0,
  // not a wrapped-around huge value, so the entry is returned without being kept.
  if (content->size() <= cache_budget - std::min(cache_budget, package.cached_bytes)) {
    package.entries.emplace(name, content);
    package.cached_bytes += content->size();
  }
  return content;
}

}  // namespace talvane
