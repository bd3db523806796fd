/*
 * The POSIX form of SharedReadFile takes a read-only descriptor from open, its size from fstat,
 * and reads with pread. pread leaves the descriptor's own offset untouched, so const reads share
 * no file position.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "support/shared_read_file.hpp"

namespace talvane {
namespace {

Error<> last_error() {
  return Error{std::system_category().message(errno)};
}

}  // namespace

SharedReadFile::~SharedReadFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

// A plain POSIX open never keeps others from writing, renaming or deleting.
Status SharedReadFile::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last_error();
  // The descriptor is stored before the fstat checks, so when those checks fail the destructor
  // still closes it.
  handle_ = fd;
  struct stat info;
  if (::fstat(fd, &info) != 0) return last_error();
  if (!S_ISREG(info.st_mode)) return Error{"not a regular file"};
  return {};
}

Result<std::uint64_t> SharedReadFile::size() const {
  struct stat info;
  if (::fstat(static_cast<int>(handle_), &info) != 0) return last_error();
  return static_cast<std::uint64_t>(info.st_size);
}

std::int64_t SharedReadFile::read_at(std::uint64_t offset, void* buffer, std::size_t length) const {
  const int fd = static_cast<int>(handle_);
  std::size_t done = 0;
  while (done < length) {
    ssize_t got = ::pread(fd, static_cast<char*>(buffer) + done, length - done,
                          static_cast<off_t>(offset + done));
    // An interrupted pread is retried. A zero return ends the loop at end of file, so the count
    // comes back short only there.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<std::int64_t>(done);
}

}  // namespace talvane
