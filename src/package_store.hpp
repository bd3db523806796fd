#pragma once
// Where the interface package lives. Made once in main from the application
// data folder and handed to the manifest check, the installation and the
// local server.
#include <filesystem>

namespace talvane {

inline constexpr char kPackageFile[] = "interface.zip";
inline constexpr char kPreviousPackageFile[] = "interface.zip.old";

struct PackageStore {
  std::filesystem::path dir;

  std::filesystem::path package() const { return dir / kPackageFile; }
  std::filesystem::path previous() const { return dir / kPreviousPackageFile; }
};

}  // namespace talvane
