/*
 * Tests the zip reader's zip_open, lookup and read_entry on archives written in two ways. libzip
 * writes the methods it supports, and the raw_zip helper writes entries whose bytes are built
 * here: LZMA, XZ, Zstandard and deliberately damaged data. Each test writes an archive into a temp
 * directory with a random name, opens it, reads entries, and checks either the exact content or
 * the error code and message. Further tests cover files that cannot be opened, exact name
 * matching, every truncation and single-byte flip, reading only the wanted entry's bytes, and
 * decoder memory bounded by the entry's size.
 */
#include "support/zip_reader.hpp"

#include "raw_zip.hpp"

#include <gtest/gtest.h>
#include <lzma.h>
#include <zip.h>
#include <zlib.h>
#include <zstd.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace talvane {
namespace {

namespace fs = std::filesystem;
using namespace talvane::testing;

// ---- Fixture helpers ----

// Compressible text with a little binary in it.
std::string sample_content() {
  // 400 lines of repeated markup with multi-byte UTF-8 letters. Each line also gets a NUL, a 0xFF
  // byte and a newline, so the data compresses well and also shows that binary bytes survive a
  // round trip.
  std::string text;
  for (int i = 0; i < 400; ++i) {
    text += "<p>line " + std::to_string(i) + ": Ervalda \xC3\xA1rv\xC3\xADzt\xC5\xB1r</p>";
    text += '\0';
    text += '\xFF';
    text += '\n';
  }
  return text;
}

class TempDir {
 public:
  // A random number in the name keeps concurrent runs apart; create_directories does not fail when
  // the path already exists.
  TempDir() {
    std::random_device random;
    path_ = fs::temp_directory_path() / ("zip_reader_test_" + std::to_string(random()));
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path file(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

void write_file(const fs::path& path, std::string_view bytes) {
  // trunc empties a file reused under the same name, so no bytes of an earlier, longer archive
  // remain.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

struct Entry {
  std::string name;
  std::string content;
};

// An archive written by libzip itself, every entry with `method`.
void write_with_libzip(const fs::path& path, const std::vector<Entry>& entries,
                       zip_int32_t method) {
  // These ASSERTs return only from this helper, so a caller carries on after a failure.
  int error = 0;
  zip_t* archive = ::zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr) << "libzip error " << error;
  for (const Entry& entry : entries) {
    // With freep set to 0, libzip does not take ownership of the content buffer. libzip reads the
    // buffer only at zip_close, so the entries must live until then, which they do because the
    // caller holds the vector.
    zip_source_t* source =
        zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
    ASSERT_NE(source, nullptr);
    zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(index, 0) << zip_strerror(archive);
    // The method is set per entry, by the index zip_file_add returned; flags 0 keeps the default
    // level.
    ASSERT_EQ(zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), method, 0), 0);
  }
  ASSERT_EQ(zip_close(archive), 0) << zip_strerror(archive);
}

// ZIP method 14: version, properties size, properties, raw LZMA1 stream.
RawZipEntry lzma_entry(const std::string& name, const std::string& content, bool end_marker) {
  lzma_options_lzma options;
  // lzma_lzma_preset returns false on success, hence EXPECT_FALSE.
  EXPECT_FALSE(lzma_lzma_preset(&options, 6));
  options.ext_flags = 0;  // for LZMA1EXT: no end marker
  // LZMA1 always ends the stream with an end marker, while LZMA1EXT with ext_flags 0 omits it. The
  // list is closed by LZMA_VLI_UNKNOWN.
  lzma_filter filters[2] = {{end_marker ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA1EXT, &options},
                            {LZMA_VLI_UNKNOWN, nullptr}};
  // LZMA1 properties are five bytes: one byte of lc, lp and pb, then the dictionary size.
  std::uint8_t properties[5];
  EXPECT_EQ(lzma_properties_encode(&filters[0], properties), LZMA_OK);

  // The extra 1024 bytes leave room for input that does not compress, as with an empty entry.
  std::string stream(content.size() + 1024, '\0');
  std::size_t stream_size = 0;
  EXPECT_EQ(lzma_raw_buffer_encode(filters, nullptr,
                                   reinterpret_cast<const std::uint8_t*>(content.data()),
                                   content.size(), reinterpret_cast<std::uint8_t*>(stream.data()),
                                   &stream_size, stream.size()),
            LZMA_OK);
  stream.resize(stream_size);

  std::string data;
  // ZIP method 14 data begins with two version bytes and a two-byte properties length, so the
  // properties start at offset 4 and the stream at offset 9.
  put16(data, 0x0214);  // LZMA SDK version bytes
  put16(data, sizeof properties);
  data.append(reinterpret_cast<const char*>(properties), sizeof properties);
  data += stream;
  // For method 14, general-purpose bit 1 tells the reader that the stream ends with a marker.
  std::uint16_t flags = end_marker ? 0x0002 : 0;
  // Fields in order: name, method, flags, CRC of the uncompressed content, uncompressed size, and
  // the stored bytes.
  return {name, 14, flags, crc_of(content), content.size(), data};
}

RawZipEntry xz_entry(const std::string& name, const std::string& content) {
  // A complete .xz stream, with its own CRC64 check, stored as ZIP method 95.
  std::string data(lzma_stream_buffer_bound(content.size()), '\0');
  std::size_t size = 0;
  EXPECT_EQ(lzma_easy_buffer_encode(
                6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const std::uint8_t*>(content.data()),
                content.size(), reinterpret_cast<std::uint8_t*>(data.data()), &size, data.size()),
            LZMA_OK);
  data.resize(size);
  return {name, 95, 0, crc_of(content), content.size(), data};
}

RawZipEntry zstd_entry(const std::string& name, const std::string& content) {
  // A Zstandard frame at level 3, stored as ZIP method 93.
  std::string data(ZSTD_compressBound(content.size()), '\0');
  std::size_t size = ZSTD_compress(data.data(), data.size(), content.data(), content.size(), 3);
  EXPECT_FALSE(ZSTD_isError(size));
  data.resize(size);
  return {name, 93, 0, crc_of(content), content.size(), data};
}

RawZipEntry stored_entry(const std::string& name, const std::string& content) {
  return {name, 0, 0, crc_of(content), content.size(), content};
}

// Bytes this process has read from files so far (Linux).
std::uint64_t bytes_read_so_far() {
  // rchar counts every byte passed through read calls, whether served from cache or disk, so it
  // measures what the reader asked for. The function returns 0 when the field is absent.
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

const std::string kManifest = R"({"min_protocol":{"crab":2}})";

// ---- Tests ----

struct MethodCase {
  std::string label;
  // Writes an archive holding "manifest.json" and "spa/index.html".
  void (*write)(const fs::path&, const std::string& content);
  // The ZIP method number each case must produce, compared against what libzip reports.
  zip_uint16_t method;  // as recorded in the central directory
};

// The method an entry is recorded with, as libzip itself reads it.
zip_uint16_t recorded_method(const fs::path& path, const char* name) {
  int error = 0;
  zip_t* archive = ::zip_open(path.c_str(), ZIP_RDONLY, &error);
  // 0xFFFF, which no case expects, stands for an archive that will not open or an entry that is
  // missing.
  if (!archive) return 0xFFFF;
  zip_stat_t stat;
  zip_uint16_t method = zip_stat(archive, name, 0, &stat) == 0 ? stat.comp_method : 0xFFFF;
  zip_discard(archive);
  return method;
}

void write_libzip_case(const fs::path& path, const std::string& content, zip_int32_t method) {
  write_with_libzip(path, {{"manifest.json", kManifest}, {"spa/index.html", content}}, method);
}

TEST(ZipReader, ReadsEveryMethod) {
  // libzip may be built without bzip2, so this is checked first to give a clear message.
  ASSERT_TRUE(zip_compression_method_supported(ZIP_CM_BZIP2, 1)) << "libzip cannot write bzip2";
  // Stored, deflate and bzip2 come from libzip; the other methods come from raw_zip with a stored
  // manifest ahead of the page.
  const std::vector<MethodCase> cases = {
      {"stored", [](auto& p, auto& c) { write_libzip_case(p, c, ZIP_CM_STORE); }, 0},
      {"deflate", [](auto& p, auto& c) { write_libzip_case(p, c, ZIP_CM_DEFLATE); }, 8},
      {"bzip2", [](auto& p, auto& c) { write_libzip_case(p, c, ZIP_CM_BZIP2); }, 12},
      {"lzma with end marker",
       [](auto& p, auto& c) {
         write_file(p, raw_zip({stored_entry("manifest.json", kManifest),
                                lzma_entry("spa/index.html", c, true)}));
       },
       14},
      {"lzma without end marker",
       [](auto& p, auto& c) {
         write_file(p, raw_zip({stored_entry("manifest.json", kManifest),
                                lzma_entry("spa/index.html", c, false)}));
       },
       14},
      {"xz",
       [](auto& p, auto& c) {
         write_file(
             p, raw_zip({stored_entry("manifest.json", kManifest), xz_entry("spa/index.html", c)}));
       },
       95},
      {"zstandard",
       [](auto& p, auto& c) {
         write_file(p, raw_zip({stored_entry("manifest.json", kManifest),
                                zstd_entry("spa/index.html", c)}));
       },
       93},
  };
  TempDir dir;
  const std::string content = sample_content();
  for (const MethodCase& method : cases) {
    SCOPED_TRACE(method.label);
    fs::path path = dir.file(method.label + ".zip");
    method.write(path, content);
    // Reading the method back through libzip proves each case wrote the method it claims.
    ASSERT_EQ(recorded_method(path, "spa/index.html"), method.method);
    if (method.method != 0) {
      // Compressed archives must be under half the content's size, showing the page really was
      // compressed.
      EXPECT_LT(fs::file_size(path), content.size() / 2);
    }

    auto archive = zip_open(path);
    ASSERT_TRUE(archive) << archive.error;
    EXPECT_EQ(archive->entry_count(), 2u);
    EntryBytes page = archive->read_entry("spa/index.html");
    ASSERT_TRUE(page) << page.error;
    EXPECT_EQ(page.value, content);
    EntryBytes manifest = archive->read_entry("manifest.json");
    ASSERT_TRUE(manifest) << manifest.error;
    EXPECT_EQ(manifest.value, kManifest);
  }
}

TEST(ZipReader, EmptyEntriesOfEveryRawMethod) {
  TempDir dir;
  fs::path path = dir.file("empty-entries.zip");
  // Every raw method, both LZMA forms, and a stored directory entry "spa/", all with no content.
  write_file(path, raw_zip({lzma_entry("a", "", true), lzma_entry("b", "", false),
                            xz_entry("c", ""), zstd_entry("d", ""), stored_entry("spa/", "")}));
  auto archive = zip_open(path);
  ASSERT_TRUE(archive) << archive.error;
  for (const char* name : {"a", "b", "c", "d", "spa/"}) {
    EntryBytes entry = archive->read_entry(name);
    EXPECT_TRUE(entry) << name << ": " << entry.error;
    EXPECT_EQ(entry.value, "") << name;
  }
}

struct UnreadableCase {
  std::string label;
  RawZipEntry entry;
  std::string message_part;
};

TEST(ZipReader, DamagedEntriesAreUnreadable) {
  const std::string content = sample_content();
  // Copies the entry, applies one change to it, and returns the changed copy.
  auto with = [](RawZipEntry entry, auto change) {
    change(entry);
    return entry;
  };
  // Wrong CRCs and a flipped byte fail the CRC check. Sizes made smaller, one larger, or
  // UINT64_MAX are caught against what decoding yields. Truncated or garbage data fails in the
  // decoder, and the decoder is named in the error. Method 98 is unknown, and flag bit 0 marks
  // encryption.
  const std::vector<UnreadableCase> cases = {
      {"stored data with a flipped byte",
       with(stored_entry("x", content), [](RawZipEntry& e) { e.data[100] ^= 0x20; }), "CRC"},
      {"zstandard with a wrong CRC",
       with(zstd_entry("x", content), [](RawZipEntry& e) { e.crc ^= 1; }), "CRC"},
      {"lzma with a wrong CRC",
       with(lzma_entry("x", content, false), [](RawZipEntry& e) { e.crc ^= 1; }), "CRC"},
      {"xz with a wrong CRC", with(xz_entry("x", content), [](RawZipEntry& e) { e.crc ^= 1; }),
       "CRC"},
      {"zstandard larger than declared",
       with(zstd_entry("x", content), [](RawZipEntry& e) { e.size = 10; }), "declared size"},
      {"lzma larger than declared",
       with(lzma_entry("x", content, true), [](RawZipEntry& e) { e.size = 10; }), "declared size"},
      {"zstandard declaring the largest size",
       with(zstd_entry("x", content), [](RawZipEntry& e) { e.size = UINT64_MAX; }),
       "declared size"},
      {"xz declaring the largest size",
       with(xz_entry("x", content), [](RawZipEntry& e) { e.size = UINT64_MAX; }), "declared size"},
      {"zstandard smaller than declared",
       with(zstd_entry("x", content), [](RawZipEntry& e) { e.size += 1; }), "declared size"},
      {"xz cut short",
       with(xz_entry("x", content), [](RawZipEntry& e) { e.data.resize(e.data.size() / 2); }),
       "XZ"},
      {"zstandard cut short",
       with(zstd_entry("x", content), [](RawZipEntry& e) { e.data.resize(e.data.size() / 2); }),
       "Zstandard"},
      {"lzma properties cut short",
       with(lzma_entry("x", content, true), [](RawZipEntry& e) { e.data.resize(6); }), "LZMA"},
      {"zstandard garbage",
       with(zstd_entry("x", content), [](RawZipEntry& e) { e.data = std::string(40, 'g'); }),
       "Zstandard"},
      {"unknown method", with(stored_entry("x", content), [](RawZipEntry& e) { e.method = 98; }),
       "unsupported compression method 98"},
      {"encrypted", with(stored_entry("x", content), [](RawZipEntry& e) { e.flags = 1; }),
       "encrypted"},
  };
  TempDir dir;
  for (const UnreadableCase& item : cases) {
    SCOPED_TRACE(item.label);
    fs::path path = dir.file("damaged.zip");
    // The good entry "ok" written after the damaged one proves that a failed read does not spoil
    // the archive.
    write_file(path, raw_zip({item.entry, stored_entry("ok", "fine")}));
    auto archive = zip_open(path);
    ASSERT_TRUE(archive) << archive.error;
    EXPECT_TRUE(archive->lookup("x"));
    EntryBytes entry = archive->read_entry("x");
    EXPECT_EQ(entry.code, EntryError::unreadable);
    EXPECT_NE(entry.error.find(item.message_part), std::string::npos) << entry.error;
    // The error must quote the entry's name, so the message points at the entry that failed.
    EXPECT_NE(entry.error.find("\"x\""), std::string::npos) << entry.error;
    EXPECT_EQ(archive->read_entry("ok").value, "fine");  // the archive stays usable
  }
}

TEST(ZipReader, FlippedByteInLibzipWrittenDataFailsTheCrc) {
  TempDir dir;
  fs::path path = dir.file("flipped.zip");
  const std::string content = sample_content();
  write_with_libzip(path, {{"spa/index.html", content}}, ZIP_CM_STORE);
  std::string bytes = read_file(path);
  // The content is stored, so it appears verbatim in the file; offset 500 lies inside it, because
  // the content is far longer.
  std::size_t at = bytes.find(content);
  ASSERT_NE(at, std::string::npos);
  bytes[at + 500] ^= 0x01;
  write_file(path, bytes);

  auto archive = zip_open(path);
  ASSERT_TRUE(archive) << archive.error;
  EntryBytes entry = archive->read_entry("spa/index.html");
  EXPECT_EQ(entry.code, EntryError::unreadable);
  EXPECT_NE(entry.error.find("CRC"), std::string::npos) << entry.error;
}

TEST(ZipReader, FilesThatAreNoArchiveFailToOpen) {
  TempDir dir;
  std::string valid = raw_zip({stored_entry("manifest.json", kManifest)});
  struct Case {
    std::string label;
    std::string bytes;
  };
  // Dropping the last 5 bytes cuts into the 22-byte end record. The first 30 bytes are just the
  // fixed part of a local header.
  const std::vector<Case> cases = {
      {"zero-byte", ""},
      {"plain text", "this is not a zip archive\n"},
      {"truncated to half", valid.substr(0, valid.size() / 2)},
      {"end record cut short", valid.substr(0, valid.size() - 5)},
      {"only a local header", valid.substr(0, 30)},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.label);
    fs::path path = dir.file("broken.zip");
    write_file(path, item.bytes);
    auto archive = zip_open(path);
    EXPECT_FALSE(archive);
    EXPECT_NE(archive.error.find("broken.zip"), std::string::npos) << archive.error;
    EXPECT_NE(archive.error.find("not a readable ZIP archive"), std::string::npos) << archive.error;
  }
  auto missing = zip_open(dir.file("missing.zip"));
  EXPECT_FALSE(missing);
  EXPECT_NE(missing.error.find("cannot open"), std::string::npos) << missing.error;
  // file("") yields the temp directory itself, which is not a regular file.
  auto directory = zip_open(dir.file(""));
  EXPECT_FALSE(directory);
  EXPECT_NE(directory.error.find("not a regular file"), std::string::npos) << directory.error;
}

TEST(ZipReader, ArchiveWithoutEntriesOpens) {
  TempDir dir;
  fs::path path = dir.file("empty.zip");
  write_file(path, raw_zip({}));
  // An archive with no entries is just the 22-byte end-of-central-directory record.
  ASSERT_EQ(fs::file_size(path), 22u);
  auto archive = zip_open(path);
  ASSERT_TRUE(archive) << archive.error;
  EXPECT_EQ(archive->entry_count(), 0u);
  EXPECT_FALSE(archive->lookup("manifest.json"));
  EXPECT_EQ(archive->read_entry("manifest.json").code, EntryError::not_found);
}

TEST(ZipReader, NamesMatchExactly) {
  TempDir dir;
  fs::path path = dir.file("names.zip");
  write_with_libzip(path,
                    {{"manifest.json", kManifest},
                     {"spa/Index.html", "<p>index</p>"},
                     {"spa/a b.js", "let a;"},
                     {"spa/", ""}},
                    ZIP_CM_DEFLATE);
  auto archive = zip_open(path);
  ASSERT_TRUE(archive) << archive.error;
  // Names are compared byte for byte: case, a leading slash, percent-encoding, a trailing space
  // and an embedded NUL each make a miss. The NUL name is built with length 19, so the characters
  // after it are kept.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"manifest.json", true},
      {"Manifest.json", false},
      {"MANIFEST.JSON", false},
      {"spa/manifest.json", false},
      {"spa/Index.html", true},
      {"spa/index.html", false},
      {"SPA/Index.html", false},
      {"/spa/Index.html", false},
      {"spa/Index.htm", false},
      {"spa/Index.html ", false},
      {std::string("spa/Index.html\0.png", 19), false},
      {"spa/a b.js", true},
      {"spa/a%20b.js", false},
      {"spa/", true},
      {"spa", false},
      {"", false},
  };
  for (const auto& [name, present] : cases) {
    SCOPED_TRACE("lookup of \"" + name + '"');
    EXPECT_EQ(archive->lookup(name), present);
    EntryBytes entry = archive->read_entry(name);
    EXPECT_EQ(entry.code, present ? EntryError::none : EntryError::not_found) << entry.error;
    if (!present) {
      EXPECT_NE(entry.error.find("no entry named"), std::string::npos);
    }
  }
  // A directory entry reads back as empty content, not as an error.
  EXPECT_EQ(archive->read_entry("spa/").value, "");
  EXPECT_EQ(archive->read_entry("spa/Index.html").value, "<p>index</p>");
}

// Every outcome of a damaged archive is an error value or the exact original
// bytes; a verified read never hands back altered content.
TEST(ZipReader, EveryTruncationAndFlippedByteIsHandled) {
  TempDir dir;
  const std::string text = "Ervalda " + std::string(200, 'z') + " kiosk";
  std::string good_deflate_archive;
  {
    fs::path libzip_path = dir.file("deflate.zip");
    write_with_libzip(libzip_path, {{"d", text}}, ZIP_CM_DEFLATE);
    good_deflate_archive = read_file(libzip_path);
  }
  // A libzip deflate archive and a raw archive with stored, Zstandard, XZ and LZMA entries, all
  // holding the same text.
  const std::vector<std::string> archives = {
      good_deflate_archive,
      raw_zip({stored_entry("s", text), zstd_entry("z", text), xz_entry("x", text),
               lzma_entry("l", text, false)}),
  };
  fs::path path = dir.file("mutated.zip");
  int opened = 0;
  int read_back = 0;
  for (const std::string& original : archives) {
    // Every prefix shorter than the archive, then every single-byte flip with 0x5A: for an archive
    // of n bytes, 2n variants.
    std::vector<std::string> variants;
    for (std::size_t length = 0; length < original.size(); ++length)
      variants.push_back(original.substr(0, length));
    for (std::size_t at = 0; at < original.size(); ++at) {
      variants.push_back(original);
      variants.back()[at] ^= 0x5A;
    }
    for (const std::string& bytes : variants) {
      write_file(path, bytes);
      auto archive = zip_open(path);
      // Refusing to open is an acceptable outcome, but it must come with a message.
      if (!archive) {
        EXPECT_FALSE(archive.error.empty());
        continue;
      }
      ++opened;
      // Every name is tried in every archive; names an archive lacks end in a not_found error,
      // which the else branch accepts.
      for (const char* name : {"d", "s", "z", "x", "l"}) {
        EntryBytes entry = archive->read_entry(name);
        if (entry) {
          ++read_back;
          EXPECT_EQ(entry.value, text) << "entry " << name;
        } else {
          EXPECT_FALSE(entry.error.empty());
        }
      }
    }
  }
  // These counts show that the loop exercised reads as well as refusals.
  EXPECT_GT(opened, 0);
  EXPECT_GT(read_back, 0);
}

TEST(ZipReader, ReadingOneEntryLeavesTheOthersUntouched) {
  TempDir dir;
  fs::path path = dir.file("big.zip");
  // 4 MiB from a seeded mt19937, so the bytes are the same on each run and hardly compress.
  std::string noise(4 << 20, '\0');
  std::mt19937 random(7);
  for (char& c : noise) c = static_cast<char>(random());
  // The big entries' data is garbage under a CRC of the original: reading them
  // would fail, so the wanted entry cannot depend on them.
  auto garbage = [](RawZipEntry entry) {
    // One byte in each 4096 is flipped, leaving the data's CRC wrong.
    for (std::size_t at = 0; at < entry.data.size(); at += 4096) entry.data[at] ^= 0x11;
    return entry;
  };
  // The manifest sits between the two big entries, so reading it means skipping past at least one
  // of them.
  write_file(path, raw_zip({garbage(stored_entry("spa/big.bin", noise)),
                            stored_entry("manifest.json", kManifest),
                            garbage(stored_entry("spa/more.bin", noise.substr(0, 1 << 20)))}));
  const auto file_size = fs::file_size(path);

  std::uint64_t before = bytes_read_so_far();
  {
    auto archive = zip_open(path);
    ASSERT_TRUE(archive) << archive.error;
    EntryBytes manifest = archive->read_entry("manifest.json");
    ASSERT_TRUE(manifest) << manifest.error;
    EXPECT_EQ(manifest.value, kManifest);
  }
  std::uint64_t read = bytes_read_so_far() - before;
  // More than the manifest shows the reader did read. Under 200 KiB of an archive over 5 MiB shows
  // it skipped the big entries.
  EXPECT_GT(read, kManifest.size());
  EXPECT_LT(read, 200u * 1024) << "of a " << file_size << "-byte archive";

  auto archive = zip_open(path);
  ASSERT_TRUE(archive) << archive.error;
  // Confirms that the big entry really is garbage, so the manifest read could not have relied on
  // it.
  EXPECT_EQ(archive->read_entry("spa/big.bin").code, EntryError::unreadable);
}

// The dictionary an entry's header asks for is not taken at its word: it may
// claim gigabytes for a few bytes of data.
TEST(ZipReader, DecoderMemoryFollowsTheEntrysSize) {
  const std::string content = sample_content();
  // Raw LZMA asking for a 4 GiB dictionary: decoded within an address-space
  // limit far below that, so the dictionary followed the entry's size.
  RawZipEntry lzma = lzma_entry("lzma", content, true);
  // Bytes 5 to 8 hold the little-endian dictionary size in the LZMA properties: four header bytes,
  // then the properties byte, then the size.
  for (int i = 5; i < 9; ++i) lzma.data[i] = '\xFF';
  // XZ asking for 1 GiB: refused, as the entry is far smaller.
  RawZipEntry xz = xz_entry("xz", content);
  // The XZ stream header takes 12 bytes, so the block header starts at offset 12.
  auto* bytes = reinterpret_cast<std::uint8_t*>(xz.data.data());
  lzma_filter filters[LZMA_FILTERS_MAX + 1];
  lzma_block block{};
  block.check = LZMA_CHECK_CRC64;
  block.filters = filters;
  block.header_size = lzma_block_header_size_decode(bytes[12]);
  ASSERT_EQ(lzma_block_header_decode(&block, nullptr, bytes + 12), LZMA_OK);
  // The block header is decoded, its dictionary raised, and re-encoded in place; encoding writes
  // the header's CRC32 again.
  static_cast<lzma_options_lzma*>(filters[0].options)->dict_size = 1u << 30;
  ASSERT_EQ(lzma_block_header_encode(&block, bytes + 12), LZMA_OK);
  // lzma_block_header_decode allocated the filter options, and the caller must free them.
  std::free(filters[0].options);

  TempDir dir;
  const fs::path path = dir.file("dictionaries.zip");
  write_file(path, raw_zip({lzma, xz}));
  auto archive = zip_open(path);
  ASSERT_TRUE(archive) << archive.error;
  EntryBytes refused = archive->read_entry("xz");
  EXPECT_EQ(refused.code, EntryError::unreadable);
  EXPECT_NE(refused.error.find("XZ: memory limit reached"), std::string::npos) << refused.error;

  // The threadsafe style re-runs the test binary for the child, so the address-space limit affects
  // only that process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child caps its address space at its current size, read from statm in pages, plus 512 MiB,
  // and exits 2 if it cannot set the cap. It exits 0 only when the LZMA entry decodes to the exact
  // content, which it could not do if the claimed 4 GiB dictionary were allocated.
  EXPECT_EXIT(
      {
        std::ifstream statm("/proc/self/statm");
        std::uint64_t pages = 0;
        statm >> pages;
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max =
            pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) + (std::uint64_t{512} << 20);
        if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
        auto opened = zip_open(path);
        EntryBytes entry = opened ? opened->read_entry("lzma") : EntryBytes(Error{"not opened"});
        std::_Exit(entry && entry.value == content ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace talvane
