/*
 * Asks Windows for the Roaming AppData known folder and returns it as a path.
 */
#include <shlobj.h>

#include "platform/app_data_dir.hpp"

namespace talvane {
namespace fs = std::filesystem;

Result<fs::path> roaming_config_dir() {
  PWSTR raw = nullptr;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &raw))) {
    // The returned buffer is freed on failure too; CoTaskMemFree accepts null.
    CoTaskMemFree(raw);
    return Error{"Unknown Application Config Dir"};
  }
  fs::path dir(raw);
  CoTaskMemFree(raw);
  return dir;
}

}  // namespace talvane
