#pragma once
// ZIP archives assembled byte by byte, so an entry can carry any method, flags,
// sizes and bytes: libzip here cannot write LZMA, XZ or Zstandard entries, nor
// a broken archive. The unit tests and the fuzz targets share it.
#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvane::testing {

// An entry as it lies in the archive: the stored bytes and the header fields.
struct RawZipEntry {
  std::string name;
  std::uint16_t method = 0;  // 0 stored, 8 Deflate, 12 bzip2, 14 LZMA, 93 Zstandard, 95 XZ
  std::uint16_t flags = 0;   // general purpose bits; names are always flagged as UTF-8
  std::uint32_t crc = 0;     // of the uncompressed content
  std::uint64_t size = 0;    // uncompressed; from 4 GiB on it goes into a ZIP64 extra field
  std::string data;          // as stored
};

inline std::uint32_t crc_of(std::string_view content) {
  return static_cast<std::uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(content.data()), content.size()));
}

inline RawZipEntry stored_entry(std::string name, const std::string& content) {
  return {std::move(name), 0, 0, crc_of(content), content.size(), content};
}

inline void put16(std::string& out, std::uint16_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>(value >> 8);
}

inline void put32(std::string& out, std::uint32_t value) {
  put16(out, static_cast<std::uint16_t>(value & 0xFFFF));
  put16(out, static_cast<std::uint16_t>(value >> 16));
}

// Local headers with the data, then the central directory and its end record.
inline std::string raw_zip(const std::vector<RawZipEntry>& entries) {
  std::string out;
  std::string directory;
  for (const RawZipEntry& entry : entries) {
    auto offset = static_cast<std::uint32_t>(out.size());
    // Sizes that do not fit 32 bits go into a ZIP64 extra field.
    bool zip64 = entry.size >= 0xFFFFFFFFu;
    std::string extra;
    if (zip64) {
      put16(extra, 0x0001);
      put16(extra, 16);
      put32(extra, static_cast<std::uint32_t>(entry.size));
      put32(extra, static_cast<std::uint32_t>(entry.size >> 32));
      put32(extra, static_cast<std::uint32_t>(entry.data.size()));
      put32(extra, 0);
    }
    auto write_common = [&](std::string& into) {
      put16(into, zip64 ? 45 : 63);       // version needed
      put16(into, entry.flags | 0x0800);  // names are UTF-8
      put16(into, entry.method);
      put16(into, 0);       // time
      put16(into, 0x0021);  // date: 1980-01-01
      put32(into, entry.crc);
      put32(into, zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(entry.data.size()));
      put32(into, zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(entry.size));
      put16(into, static_cast<std::uint16_t>(entry.name.size()));
      put16(into, static_cast<std::uint16_t>(extra.size()));
    };
    put32(out, 0x04034b50);
    write_common(out);
    out += entry.name;
    out += extra;
    out += entry.data;

    put32(directory, 0x02014b50);
    put16(directory, 0x033F);  // made by: Unix, 6.3
    write_common(directory);
    put16(directory, 0);  // comment length
    put16(directory, 0);  // disk
    put16(directory, 0);  // internal attributes
    put32(directory, 0);  // external attributes
    put32(directory, offset);
    directory += entry.name;
    directory += extra;
  }
  auto directory_offset = static_cast<std::uint32_t>(out.size());
  out += directory;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint16_t>(entries.size()));
  put16(out, static_cast<std::uint16_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(directory.size()));
  put32(out, directory_offset);
  put16(out, 0);
  return out;
}

}  // namespace talvane::testing
