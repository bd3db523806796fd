#include "support/zip_reader.hpp"

#include <lzma.h>
#include <zip.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include "support/log_text.hpp"
#include "support/shared_read_file.hpp"

namespace talvane {
namespace {

// ZIP method ids that libzip on some platforms cannot decode; their raw bytes
// are decoded here instead, so every build accepts the same packages.
constexpr zip_uint16_t kMethodLzma = 14;
constexpr zip_uint16_t kMethodZstd = 93;
constexpr zip_uint16_t kMethodXz = 95;

constexpr std::size_t kChunk = 64 * 1024;

std::string path_text(const std::filesystem::path& path) {
  auto text = path.u8string();
  return quoted_text(std::string(text.begin(), text.end()));
}

// --- A libzip source over the open file: libzip asks for exactly the byte
// ranges it needs (the central directory, then one entry). ---

struct FileSource {
  SharedReadFile file;
  std::uint64_t size = 0;
  std::uint64_t position = 0;
  zip_error_t error;

  FileSource() { zip_error_init(&error); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  ~FileSource() { zip_error_fini(&error); }
};

zip_int64_t file_source_callback(void* state, void* data, zip_uint64_t length,
                                 zip_source_cmd_t command) {
  auto* source = static_cast<FileSource*>(state);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      source->position = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      if (source->position >= source->size) return 0;
      auto wanted = static_cast<std::size_t>(
          std::min<zip_uint64_t>({length, source->size - source->position, zip_uint64_t{1} << 30}));
      std::int64_t got = source->file.read_at(source->position, data, wanted);
      if (got < 0) {
        zip_error_set(&source->error, ZIP_ER_READ, errno);
        return -1;
      }
      source->position += static_cast<std::uint64_t>(got);
      return got;
    }
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_STAT: {
      if (length < sizeof(zip_stat_t)) {
        zip_error_set(&source->error, ZIP_ER_INVAL, 0);
        return -1;
      }
      auto* stat = static_cast<zip_stat_t*>(data);
      zip_stat_init(stat);
      stat->size = source->size;
      stat->comp_size = source->size;
      stat->comp_method = ZIP_CM_STORE;
      stat->encryption_method = ZIP_EM_NONE;
      stat->valid =
          ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&source->error, data, length);
    case ZIP_SOURCE_SEEK: {
      zip_int64_t target = zip_source_seek_compute_offset(source->position, source->size, data,
                                                          length, &source->error);
      if (target < 0) return -1;
      source->position = static_cast<std::uint64_t>(target);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(source->position);
    case ZIP_SOURCE_ACCEPT_EMPTY:
      return 0;  // a zero-byte file is not an empty archive
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                            ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS,
                                            ZIP_SOURCE_ACCEPT_EMPTY, -1);
    default:
      zip_error_set(&source->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// --- Entry decoding. Output never grows past the declared size plus one
// byte, so a lying header cannot make a small entry fill memory. ---

EntryBytes unreadable(std::string_view name, std::string reason) {
  return Error{EntryError::unreadable, "entry \"" + std::string(name) + "\": " + reason};
}

// Reads a libzip file handle to its end. Reading to the end is what makes
// libzip verify the CRC-32 of the entries it decompresses itself.
Result<std::string> read_to_end(zip_t* archive, zip_uint64_t index, zip_flags_t flags,
                                std::uint64_t limit) {
  zip_file_t* file = zip_fopen_index(archive, index, flags);
  if (!file) return Error{zip_strerror(archive)};
  std::string out;
  char buffer[kChunk];
  for (;;) {
    zip_int64_t got = zip_fread(file, buffer, sizeof buffer);
    if (got < 0) {
      std::string message = zip_file_strerror(file);
      zip_fclose(file);
      return Error{message};
    }
    if (got == 0) break;
    if (static_cast<std::uint64_t>(got) > limit - out.size()) {
      zip_fclose(file);
      return Error{"more data than the archive declares"};
    }
    out.append(buffer, static_cast<std::size_t>(got));
  }
  zip_fclose(file);
  return out;
}

// Room for the next decoder call: up to one byte past the declared size, so
// that an oversized stream is noticed without decoding all of it.
std::size_t next_room(const std::string& out, std::uint64_t declared) {
  std::uint64_t left = declared - out.size();  // callers keep out.size() <= declared
  return left >= kChunk ? kChunk : static_cast<std::size_t>(left) + 1;
}

const char* lzma_message(lzma_ret code) {
  switch (code) {
    case LZMA_MEM_ERROR:
      return "out of memory";
    case LZMA_MEMLIMIT_ERROR:
      return "memory limit reached";
    case LZMA_FORMAT_ERROR:
      return "not in the expected format";
    case LZMA_OPTIONS_ERROR:
      return "unsupported options";
    case LZMA_DATA_ERROR:
      return "corrupt data";
    case LZMA_BUF_ERROR:
      return "truncated data";
    default:
      return "decoder error";
  }
}

// end_required: the stream must close itself (XZ); raw LZMA may omit its end
// marker, in which case the declared size ends it.
Result<std::string> run_lzma(lzma_stream& stream, std::string_view input, std::uint64_t declared,
                             bool end_required) {
  std::string out;
  stream.next_in = reinterpret_cast<const std::uint8_t*>(input.data());
  stream.avail_in = input.size();
  for (;;) {
    std::size_t old_size = out.size();
    std::size_t room = next_room(out, declared);
    out.resize(old_size + room);
    stream.next_out = reinterpret_cast<std::uint8_t*>(out.data() + old_size);
    stream.avail_out = room;
    lzma_ret code = lzma_code(&stream, end_required ? LZMA_FINISH : LZMA_RUN);
    out.resize(old_size + room - stream.avail_out);
    if (out.size() > declared) return Error{"decodes to more than the declared size"};
    if (code == LZMA_STREAM_END) return out;
    if (code != LZMA_OK) return Error{lzma_message(code)};
    if (stream.avail_in == 0 && stream.avail_out != 0) {
      if (end_required) return Error{"truncated data"};
      return out;
    }
  }
}

constexpr std::uint64_t kLargestDictionary = std::uint64_t{64} << 20;

// ZIP's LZMA layout: version (2 bytes), properties size (2 bytes, little
// endian), the properties, then a raw LZMA1 stream.
Result<std::string> decode_lzma(std::string_view raw, std::uint64_t declared) {
  if (raw.size() < 4) return Error{"header truncated"};
  auto properties_size = static_cast<std::size_t>(static_cast<std::uint8_t>(raw[2]) |
                                                  (static_cast<std::uint8_t>(raw[3]) << 8));
  if (raw.size() < 4 + properties_size) return Error{"properties truncated"};
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
  if (lzma_properties_decode(&filters[0], nullptr,
                             reinterpret_cast<const std::uint8_t*>(raw.data() + 4),
                             properties_size) != LZMA_OK)
    return Error{"invalid properties"};
  std::unique_ptr<void, decltype(&std::free)> options(filters[0].options, std::free);
  // No match reaches further back than the entry is long, and the declared
  // length is the file's word too: past 64 MiB (xz's largest preset) a header
  // only claims memory, up to 4 GiB. Such an entry fails to decode instead.
  auto* lzma_options = static_cast<lzma_options_lzma*>(filters[0].options);
  lzma_options->dict_size = static_cast<std::uint32_t>(std::min<std::uint64_t>(
      {lzma_options->dict_size, std::max<std::uint64_t>(declared, LZMA_DICT_SIZE_MIN),
       kLargestDictionary}));
  lzma_stream stream = LZMA_STREAM_INIT;
  lzma_ret code = lzma_raw_decoder(&stream, filters);
  if (code != LZMA_OK) {
    lzma_end(&stream);
    return Error{lzma_message(code)};
  }
  auto result = run_lzma(stream, raw.substr(4 + properties_size), declared, false);
  lzma_end(&stream);
  return result;
}

// What an XZ decoder may use for an entry of `declared` bytes: a dictionary as
// large as the entry, but at least xz's default 8 MiB (encoders do not shrink
// it for small inputs) and at most xz's largest preset.
std::uint64_t xz_memory_limit(std::uint64_t declared) {
  lzma_options_lzma options{};
  options.dict_size = static_cast<std::uint32_t>(
      std::clamp<std::uint64_t>(declared, std::uint64_t{8} << 20, kLargestDictionary));
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::uint64_t decoder = lzma_raw_decoder_memusage(filters);
  // The stream and block decoders around it need a little more.
  return (decoder == UINT64_MAX ? options.dict_size : decoder) + (std::uint64_t{1} << 20);
}

Result<std::string> decode_xz(std::string_view raw, std::uint64_t declared) {
  lzma_stream stream = LZMA_STREAM_INIT;
  lzma_ret code = lzma_stream_decoder(&stream, xz_memory_limit(declared), 0);
  if (code != LZMA_OK) {
    lzma_end(&stream);
    return Error{lzma_message(code)};
  }
  auto result = run_lzma(stream, raw, declared, true);
  lzma_end(&stream);
  return result;
}

Result<std::string> decode_zstd(std::string_view raw, std::uint64_t declared) {
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!context) return Error{"out of memory"};
  ZSTD_inBuffer in{raw.data(), raw.size(), 0};
  std::string out;
  for (;;) {
    std::size_t old_size = out.size();
    std::size_t room = next_room(out, declared);
    out.resize(old_size + room);
    ZSTD_outBuffer buffer{out.data() + old_size, room, 0};
    std::size_t code = ZSTD_decompressStream(context.get(), &buffer, &in);
    out.resize(old_size + buffer.pos);
    if (ZSTD_isError(code)) return Error{ZSTD_getErrorName(code)};
    if (out.size() > declared) return Error{"decodes to more than the declared size"};
    bool input_done = in.pos == in.size;
    if (code == 0 && input_done) return out;
    if (input_done && buffer.pos < buffer.size) return Error{"truncated data"};
  }
}

const char* method_name(zip_uint16_t method) {
  switch (method) {
    case kMethodLzma:
      return "LZMA";
    case kMethodXz:
      return "XZ";
    default:
      return "Zstandard";
  }
}

}  // namespace

struct ZipArchive::Impl {
  std::unique_ptr<FileSource> source;
  zip_t* archive = nullptr;

  ~Impl() {
    if (archive) zip_discard(archive);  // before the file closes with `source`
  }

  // -1 when absent. A name with a NUL byte can never match: libzip would
  // otherwise compare only the part before it.
  zip_int64_t locate(std::string_view name) const {
    if (name.find('\0') != std::string_view::npos) return -1;
    return zip_name_locate(archive, std::string(name).c_str(), 0);
  }
};

ZipArchive::ZipArchive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

std::size_t ZipArchive::entry_count() const {
  zip_int64_t count = zip_get_num_entries(impl_->archive, 0);
  return count < 0 ? 0 : static_cast<std::size_t>(count);
}

bool ZipArchive::lookup(std::string_view name) const {
  return impl_->locate(name) >= 0;
}

EntryBytes ZipArchive::read_entry(std::string_view name) const {
  zip_int64_t found = impl_->locate(name);
  if (found < 0) return Error{EntryError::not_found, "no entry named \"" + std::string(name) + '"'};
  auto index = static_cast<zip_uint64_t>(found);
  zip_t* archive = impl_->archive;

  zip_stat_t stat;
  if (zip_stat_index(archive, index, 0, &stat) != 0) return unreadable(name, zip_strerror(archive));
  constexpr zip_uint64_t kNeeded =
      ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD;
  if ((stat.valid & kNeeded) != kNeeded) return unreadable(name, "incomplete directory record");
  if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE)
    return unreadable(name, "encrypted entries are not supported");

  if (stat.comp_method != kMethodLzma && stat.comp_method != kMethodXz &&
      stat.comp_method != kMethodZstd) {
    if (!zip_compression_method_supported(stat.comp_method, 0))
      return unreadable(name, "unsupported compression method " + std::to_string(stat.comp_method));
    auto bytes = read_to_end(archive, index, 0, stat.size);
    if (!bytes) return unreadable(name, bytes.error);
    return std::move(*bytes);
  }

  auto raw = read_to_end(archive, index, ZIP_FL_COMPRESSED, stat.comp_size);
  if (!raw) return unreadable(name, raw.error);
  Result<std::string> decoded = stat.comp_method == kMethodLzma ? decode_lzma(*raw, stat.size)
                                : stat.comp_method == kMethodXz ? decode_xz(*raw, stat.size)
                                                                : decode_zstd(*raw, stat.size);
  std::string method = method_name(stat.comp_method);
  if (!decoded) return unreadable(name, method + ": " + decoded.error);
  if (decoded->size() != stat.size)
    return unreadable(name, method + ": decoded size differs from the declared size");
  auto crc = crc32_z(0, reinterpret_cast<const Bytef*>(decoded->data()), decoded->size());
  if (crc != stat.crc) return unreadable(name, "CRC error");
  return std::move(*decoded);
}

Result<ZipArchive> zip_open(const std::filesystem::path& path) {
  auto source = std::make_unique<FileSource>();
  if (Status opened = source->file.open(path); !opened)
    return Error{"cannot open " + path_text(path) + ": " + opened.error};
  Result<std::uint64_t> size = source->file.size();
  if (!size) return Error{"cannot read " + path_text(path) + ": " + size.error};
  source->size = *size;

  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* zip_source = zip_source_function_create(file_source_callback, source.get(), &error);
  zip_t* archive = zip_source ? zip_open_from_source(zip_source, ZIP_RDONLY, &error) : nullptr;
  if (!archive) {
    if (zip_source) zip_source_free(zip_source);
    std::string message = path_text(path) + " is not a readable ZIP archive: ";
    message += zip_error_strerror(&error);
    zip_error_fini(&error);
    return Error{std::move(message)};
  }
  zip_error_fini(&error);
  auto impl = std::make_unique<ZipArchive::Impl>();
  impl->source = std::move(source);
  impl->archive = archive;
  return ZipArchive(std::move(impl));
}

}  // namespace talvane
