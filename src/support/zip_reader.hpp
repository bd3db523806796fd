#pragma once
// Reads single entries out of a ZIP archive without unpacking it. Only the
// central directory and the entry asked for are read from the file.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace talvane {

enum class EntryError {
  none,
  not_found,   // no entry of that exact name
  unreadable,  // present but cannot be decoded: CRC mismatch, unsupported method, I/O
};

// An entry's uncompressed content, or why it cannot be had.
using EntryBytes = Result<std::string, EntryError>;

// An open archive. Owns the file and the libzip handle and closes both when
// it goes away. Move-only; one archive is used by one thread at a time.
class ZipArchive {
 public:
  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  std::size_t entry_count() const;
  // Exact, case-sensitive match of the whole entry name.
  bool lookup(std::string_view name) const;
  // The entry's uncompressed bytes, CRC-32 verified.
  EntryBytes read_entry(std::string_view name) const;

 private:
  struct Impl;
  explicit ZipArchive(std::unique_ptr<Impl> impl);
  friend Result<ZipArchive> zip_open(const std::filesystem::path& path);

  std::unique_ptr<Impl> impl_;
};

// Opens the file read-only while letting others read, write, rename and
// delete it, and reads the central directory. Zero-byte, truncated and
// non-ZIP files are failures.
Result<ZipArchive> zip_open(const std::filesystem::path& path);

}  // namespace talvane
