/*
 * Builds ZIP archives in memory from name and content pairs, reads and writes whole files as raw
 * bytes, and gives each test its own throwaway application data folder. make_package writes
 * through libzip into a growable memory source and then reads that source back into a string.
 * manifest_package puts a manifest.json entry first and then builds the archive. TempPackageStore
 * creates its folder when constructed and deletes the whole tree when destroyed, so the paths from
 * package() and previous() are only valid while the object lives.
 */
#pragma once
// Small interface packages built in memory, and a private application data
// folder for each test.
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "loopback_sockets.hpp"
#include "package_store.hpp"

namespace talvane::testing {

using PackageEntries = std::vector<std::pair<std::string, std::string>>;

// A ZIP archive (Deflate) holding `entries`; a name ending in "/" is a folder.
inline std::string make_package(const PackageEntries& entries) {
  // libzip writes nothing for an empty archive: the end record alone is one.
  if (entries.empty()) return std::string("PK\x05\x06", 4) + std::string(18, '\0');
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip_open_from_source failed");
  // zip_close frees the archive together with the source it owns. This extra reference keeps the
  // buffer alive so it can be read back afterwards, and zip_source_free below releases it.
  zip_source_keep(buffer);
  for (const auto& [name, content] : entries) {
    if (!name.empty() && name.back() == '/') {
      zip_dir_add(archive, name.substr(0, name.size() - 1).c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    // With freep 0 the source points at content without taking ownership. libzip reads and
    // compresses the data only at zip_close, which happens while entries is still alive.
    zip_source_t* data = zip_source_buffer(archive, content.data(), content.size(), 0);
    zip_int64_t index = zip_file_add(archive, name.c_str(), data, ZIP_FL_ENC_UTF_8);
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
  // The closed buffer is reopened and its length found by seeking to the end. It is then rewound
  // and the whole archive is read in one call.
  zip_source_open(buffer);
  zip_source_seek(buffer, 0, SEEK_END);
  zip_int64_t size = zip_source_tell(buffer);
  zip_source_seek(buffer, 0, SEEK_SET);
  std::string bytes(static_cast<size_t>(size), '\0');
  zip_source_read(buffer, bytes.data(), static_cast<zip_uint64_t>(size));
  zip_source_close(buffer);
  zip_source_free(buffer);
  return bytes;
}

inline std::string manifest_package(const std::string& manifest, PackageEntries more = {}) {
  more.insert(more.begin(), {"manifest.json", manifest});
  return make_package(more);
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A package store in a fresh temporary folder, removed afterwards.
struct TempPackageStore {
  std::filesystem::path root;
  std::filesystem::path dir;  // .../hu.velmorin.talvane

  TempPackageStore() {
    char pattern[] = "/tmp/talvane-test-XXXXXX";
    // mkdtemp rewrites the X characters of the pattern in place, so the pattern must be a writable
    // array and not a string literal.
    root = mkdtemp(pattern);
    dir = root / "hu.velmorin.talvane";
    std::filesystem::create_directories(dir);
  }
  ~TempPackageStore() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::filesystem::remove_all(root, ignored);
  }
  // Each call builds a new PackageStore over dir.
  PackageStore store() const { return PackageStore{dir}; }
  std::filesystem::path package() const { return store().package(); }
  std::filesystem::path previous() const { return store().previous(); }
};

}  // namespace talvane::testing
