#pragma once
// ZIP archives assembled byte by byte, so an entry can carry any method and any
// bytes (libzip here cannot write Zstandard).
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace talvane::fuzz {

struct ZipEntryBytes {
  std::string name;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;   // of the uncompressed content
  std::uint32_t size = 0;  // uncompressed
  std::string data;        // as stored
};

inline std::uint32_t crc_of(const std::string& content) {
  return static_cast<std::uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(content.data()), content.size()));
}

inline ZipEntryBytes stored(const std::string& name, const std::string& content) {
  return {name, 0, crc_of(content), static_cast<std::uint32_t>(content.size()), content};
}

inline void put16(std::string& out, std::uint32_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}

inline void put32(std::string& out, std::uint32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}

// Local headers with the data, then the central directory and its end record.
inline std::string zip_archive_bytes(const std::vector<ZipEntryBytes>& entries) {
  std::string out, directory;
  for (const ZipEntryBytes& entry : entries) {
    const auto offset = static_cast<std::uint32_t>(out.size());
    auto common = [&](std::string& into) {
      put16(into, 63);      // version needed
      put16(into, 0x0800);  // UTF-8 names
      put16(into, entry.method);
      put16(into, 0);       // time
      put16(into, 0x0021);  // date: 1980-01-01
      put32(into, entry.crc);
      put32(into, static_cast<std::uint32_t>(entry.data.size()));
      put32(into, entry.size);
      put16(into, static_cast<std::uint32_t>(entry.name.size()));
      put16(into, 0);  // extra field length
    };
    put32(out, 0x04034b50);
    common(out);
    out += entry.name + entry.data;

    put32(directory, 0x02014b50);
    put16(directory, 0x033F);  // made by: Unix
    common(directory);
    put16(directory, 0);  // comment length
    put16(directory, 0);  // disk
    put16(directory, 0);  // internal attributes
    put32(directory, 0);  // external attributes
    put32(directory, offset);
    directory += entry.name;
  }
  const auto directory_offset = static_cast<std::uint32_t>(out.size());
  out += directory;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(directory.size()));
  put32(out, directory_offset);
  put16(out, 0);
  return out;
}

}  // namespace talvane::fuzz
