// Any bytes as a package file: open it, then look up and read every entry that
// libzip lists, and the names a package must have.
#include <sys/mman.h>
#include <unistd.h>
#include <zip.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/zip_reader.hpp"

namespace {

constexpr zip_int64_t kMostNames = 64;

// The reader wants a path; a memory file behind /proc/self/fd gives one with no disk.
const std::string& memory_file_path(int& fd) {
  static int file = memfd_create("zip-reader-fuzz", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(file);
  if (file < 0) std::abort();
  fd = file;
  return path;
}

std::vector<std::string> listed_names(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> names;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(data, size, 0, &error);
  zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  if (archive) {
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count && i < kMostNames; ++i) {
      if (const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0))
        names.emplace_back(name);
    }
    zip_discard(archive);
  } else if (source) {
    zip_source_free(source);
  }
  zip_error_fini(&error);
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fd = -1;
  const std::string& path = memory_file_path(fd);
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
    std::abort();

  talvane::Result<talvane::ZipArchive> archive = talvane::zip_open(path);
  if (!archive) return 0;
  (void)archive->entry_count();
  std::vector<std::string> names = listed_names(data, size);
  names.insert(names.end(), {"manifest.json", "spa/index.html", std::string("a\0b", 3)});
  for (const std::string& name : names) {
    const bool found = archive->lookup(name);
    talvane::EntryBytes entry = archive->read_entry(name);
    if (!found && entry.code != talvane::EntryError::not_found) std::abort();
  }
  return 0;
}
