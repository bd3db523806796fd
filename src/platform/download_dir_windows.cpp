/*
 * Asks the Windows shell for the Downloads known folder; the returned string is freed on failure
 * as on success.
 */
#include <shlobj.h>

#include "platform/download_dir.hpp"

namespace talvane {

Result<std::filesystem::path> user_download_dir() {
  PWSTR raw = nullptr;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_Downloads, 0, nullptr, &raw))) {
    CoTaskMemFree(raw);
    return Error{"the user has no Downloads folder"};
  }
  std::filesystem::path dir(raw);
  CoTaskMemFree(raw);
  return dir;
}

}  // namespace talvane
