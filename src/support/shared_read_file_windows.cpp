/*
 * The Windows form of SharedReadFile opens with CreateFileW and all three share modes, so other
 * handles may read, write and delete the file while it is open. The size comes from GetFileSizeEx,
 * and each read passes its own OVERLAPPED offset.
 */
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "support/shared_read_file.hpp"

namespace talvane {
namespace {

HANDLE native(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

Error<> last_error() {
  return Error{std::system_category().message(static_cast<int>(GetLastError()))};
}

}  // namespace

SharedReadFile::~SharedReadFile() {
  if (native(handle_) != INVALID_HANDLE_VALUE) CloseHandle(native(handle_));
}

Status SharedReadFile::open(const std::filesystem::path& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // On failure handle_ keeps its previous value, -1 for a fresh object, which the destructor
  // compares with INVALID_HANDLE_VALUE.
  if (file == INVALID_HANDLE_VALUE) return last_error();
  handle_ = reinterpret_cast<std::intptr_t>(file);
  return {};
}

Result<std::uint64_t> SharedReadFile::size() const {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(native(handle_), &size)) return last_error();
  return static_cast<std::uint64_t>(size.QuadPart);
}

std::int64_t SharedReadFile::read_at(std::uint64_t offset, void* buffer, std::size_t length) const {
  std::size_t done = 0;
  while (done < length) {
    OVERLAPPED at{};
    // The 64-bit offset is split into low and high 32-bit halves. For example, offset 0x100000010
    // gives Offset 0x10 and OffsetHigh 1.
    at.Offset = static_cast<DWORD>(offset + done);
    at.OffsetHigh = static_cast<DWORD>((offset + done) >> 32);
    // ReadFile takes a DWORD length, so each call asks for at most 1 GiB. A 3 GiB request
    // therefore takes three calls.
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(length - done, 1u << 30));
    DWORD got = 0;
    if (!ReadFile(native(handle_), static_cast<char*>(buffer) + done, want, &got, &at)) {
      // A read at or past the end reports ERROR_HANDLE_EOF and ends the loop like a zero count.
      // Any other failure sets errno to EIO, which keeps the -1-with-errno contract.
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      errno = EIO;
      return -1;
    }
    if (got == 0) break;
    done += got;
  }
  return static_cast<std::int64_t>(done);
}

}  // namespace talvane
