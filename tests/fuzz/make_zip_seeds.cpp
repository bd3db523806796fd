// Writes the ZIP reader's seed archives into a folder: one per compression
// method the reader decodes, one mixing them all, an empty one and one with a
// folder entry.
#include <bzlib.h>
#include <lzma.h>
#include <zstd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "raw_zip.hpp"

namespace {

using talvane::testing::RawZipEntry;

// Negative window bits give raw Deflate with no zlib header or checksum, as ZIP method 8 stores
// it; level 9 with a 32 KiB window.
std::string deflate_raw(const std::string& content) {
  z_stream stream{};
  if (deflateInit2(&stream, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // deflateBound is large enough for a single Z_FINISH call to complete, so anything but
  // Z_STREAM_END is treated as an error.
  std::string out(deflateBound(&stream, content.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  stream.avail_in = static_cast<uInt>(content.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::string bzip2(const std::string& content) {
  // Room for the input plus 1% plus 600 bytes; for example, 1000 bytes of content gives a
  // 1610-byte buffer.
  std::string out(content.size() + content.size() / 100 + 600, '\0');
  auto size = static_cast<unsigned>(out.size());
  if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(content.data()),
                               static_cast<unsigned>(content.size()), 9, 0, 30) != BZ_OK)
    throw std::runtime_error("bzip2");
  // size now holds the compressed length that was written.
  out.resize(size);
  return out;
}

// ZIP method 14: version, properties size, properties, then raw LZMA1. The
// smallest preset keeps the dictionary, and so each decoding, small.
std::string lzma_zip(const std::string& content) {
  lzma_options_lzma options;
  // lzma_lzma_preset returns true on failure; preset 0 is the smallest.
  if (lzma_lzma_preset(&options, 0)) throw std::runtime_error("lzma preset");
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::uint8_t properties[5];
  // The five property bytes describe the coder and go into the entry's own header.
  if (lzma_properties_encode(&filters[0], properties) != LZMA_OK)
    throw std::runtime_error("lzma properties");
  std::string stream(content.size() + 1024, '\0');
  std::size_t size = 0;
  if (lzma_raw_buffer_encode(
          filters, nullptr, reinterpret_cast<const std::uint8_t*>(content.data()), content.size(),
          reinterpret_cast<std::uint8_t*>(stream.data()), &size, stream.size()) != LZMA_OK)
    throw std::runtime_error("lzma");
  std::string out;
  talvane::testing::put16(out, 0x0914);
  talvane::testing::put16(out, sizeof properties);
  out.append(reinterpret_cast<const char*>(properties), sizeof properties);
  // Only the bytes the encoder reported in size are kept.
  return out + stream.substr(0, size);
}

std::string xz(const std::string& content) {
  std::string out(lzma_stream_buffer_bound(content.size()), '\0');
  std::size_t size = 0;
  // A whole .xz stream with a CRC64 check at preset 0, which is what the method 95 entries carry.
  if (lzma_easy_buffer_encode(0, LZMA_CHECK_CRC64, nullptr,
                              reinterpret_cast<const std::uint8_t*>(content.data()), content.size(),
                              reinterpret_cast<std::uint8_t*>(out.data()), &size,
                              out.size()) != LZMA_OK)
    throw std::runtime_error("xz");
  out.resize(size);
  return out;
}

std::string zstd(const std::string& content) {
  std::string out(ZSTD_compressBound(content.size()), '\0');
  // Zstandard at level 3; the return value is either a size or an error code, and ZSTD_isError
  // tells which.
  std::size_t size = ZSTD_compress(out.data(), out.size(), content.data(), content.size(), 3);
  if (ZSTD_isError(size)) throw std::runtime_error("zstd");
  out.resize(size);
  return out;
}

struct Method {
  const char* name;
  std::uint16_t id;
  std::string (*encode)(const std::string&);
};

// Method ids follow the ZIP numbers listed on RawZipEntry. Stored passes the content through
// unchanged by way of a captureless lambda.
const Method kMethods[] = {
    {"stored", 0, [](const std::string& c) { return c; }},
    {"deflate", 8, deflate_raw},
    {"bzip2", 12, bzip2},
    {"lzma", 14, lzma_zip},
    {"xz", 95, xz},
    {"zstd", 93, zstd},
};

RawZipEntry entry(const Method& method, const std::string& name, const std::string& content) {
  // CRC and size come from the uncompressed content, while data holds the encoded bytes, as a real
  // archive records them.
  return {name,
          method.id,
          0,
          talvane::testing::crc_of(content),
          content.size(),
          method.encode(content)};
}

void write(const std::filesystem::path& path, const std::string& bytes) {
  // Truncates any existing file at path before writing.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace

int main(int argc, char** argv) {
  // Exits with 2 when the folder argument is missing or extra arguments are given.
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_zip_seeds <folder>\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  const std::string manifest = R"({"min_protocol":{"crab":2}})";
  std::string page = "<!doctype html><title>t</title>";
  // Eight repetitions give the page repeated text, so each compressor has runs to shrink.
  for (int i = 0; i < 8; ++i) page += "<p>hello, hello, hello</p>";

  std::vector<RawZipEntry> mixed;
  // Each method yields its own archive, with manifest.json and spa/index.html both encoded by that
  // method, and adds spa/<method>.txt to the mixed list.
  for (const Method& method : kMethods) {
    write(dir / (std::string(method.name) + ".zip"),
          talvane::testing::raw_zip(
              {entry(method, "manifest.json", manifest), entry(method, "spa/index.html", page)}));
    mixed.push_back(entry(method, std::string("spa/") + method.name + ".txt", page));
  }
  // A stored manifest goes first, giving mixed seven entries: the manifest plus one per method.
  mixed.insert(mixed.begin(), talvane::testing::stored_entry("manifest.json", manifest));
  write(dir / "mixed.zip", talvane::testing::raw_zip(mixed));
  write(dir / "empty.zip", talvane::testing::raw_zip({}));
  // A stored folder entry spa/ with empty content, followed by an empty file inside it.
  write(dir / "folder.zip",
        talvane::testing::raw_zip({talvane::testing::stored_entry("spa/", ""),
                                   talvane::testing::stored_entry("spa/empty.txt", "")}));
  return 0;
}
