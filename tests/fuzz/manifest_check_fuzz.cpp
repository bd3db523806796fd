// Any bytes as the manifest.json of a stored package, through the start-up's
// manifest check.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "package_startup.hpp"
#include "raw_zip.hpp"

namespace {

std::filesystem::path folder;

void remove_folder() {
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The check logs every verdict; at fuzzing speed that is only noise.
  const int null = ::open("/dev/null", O_WRONLY);
  if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) std::abort();
  ::close(null);
  const char* shm = "/dev/shm/talvane-manifest-fuzz-XXXXXX";
  std::string pattern =
      std::filesystem::is_directory("/dev/shm")
          ? shm
          : (std::filesystem::temp_directory_path() / "talvane-manifest-fuzz-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) std::abort();
  folder = pattern;
  std::atexit(remove_folder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const talvane::PackageStore store{folder};
  const std::string manifest(reinterpret_cast<const char*>(data), size);
  const std::string package =
      talvane::testing::raw_zip({talvane::testing::stored_entry("manifest.json", manifest),
                                 talvane::testing::stored_entry("spa/index.html", "<p>")});
  const int fd = ::open(store.package().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, package.data(), package.size()) != static_cast<ssize_t>(package.size()))
    std::abort();
  ::close(fd);

  talvane::PackageServices services;
  services.report = [](const std::string&) {};
  services.message_box = [](const talvane::MessageBoxSpec&) {};
  (void)talvane::manifest_check(2, store, services);
  return 0;
}
