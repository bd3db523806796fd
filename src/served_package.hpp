#pragma once
// The stored package as the local server sees it: checked and opened once per
// file identity, so an unchanged package costs one stat per request and a
// replaced one is checked once and served from the very next request.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "support/zip_reader.hpp"

namespace talvane {

// Which file a path names now: an installation's rename changes the inode, a
// rewrite in place the size or the modification time.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;

  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// The bytes of one entry, shared by the answers that send them.
using EntryContent = std::shared_ptr<const std::string>;

struct OpenPackage {
  FileIdentity identity;
  bool usable = false;     // the manifest check passed
  std::string open_error;  // usable, but the archive could not be opened

  std::mutex mutex;  // guards what follows; libzip serves one thread at a time
  std::optional<ZipArchive> archive;
  std::unordered_map<std::string, EntryContent> entries;  // read once, by name
  std::size_t cached_bytes = 0;
};

struct PackageCache {
  std::mutex mutex;
  std::shared_ptr<OpenPackage> current;
};

// The package file at `path` as it is now; `check` runs the manifest check on
// it when its identity is new. Null when there is no such file.
std::shared_ptr<OpenPackage> current_package(PackageCache& cache, const std::filesystem::path& path,
                                             const std::function<bool()>& check);

using EntryRead = Result<EntryContent, EntryError>;

// Entries are kept in memory after their first read while the package's total
// stays within `cache_budget` bytes; larger ones are read again each time.
EntryRead read_package_entry(OpenPackage& package, const std::string& name,
                             std::size_t cache_budget);

}  // namespace talvane
