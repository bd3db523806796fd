#pragma once
// A file opened for reading so that other handles may still read, write,
// rename and delete it: an installation must never wait for a reader.
// shared_read_file_posix.cpp and shared_read_file_windows.cpp.
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "support/result.hpp"

namespace talvane {

class SharedReadFile {
 public:
  SharedReadFile() = default;
  SharedReadFile(const SharedReadFile&) = delete;
  SharedReadFile& operator=(const SharedReadFile&) = delete;
  ~SharedReadFile();

  // A regular file only; the error is the system's.
  Status open(const std::filesystem::path& path);
  Result<std::uint64_t> size() const;
  // Bytes read (fewer only at the end of the file), or -1 with errno set.
  std::int64_t read_at(std::uint64_t offset, void* buffer, std::size_t length) const;

 private:
  std::intptr_t handle_ = -1;  // a descriptor, or a Windows HANDLE (INVALID_HANDLE_VALUE is -1)
};

}  // namespace talvane
