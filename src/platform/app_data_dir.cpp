/*
 * Joins the roaming configuration folder with the application identifier, passing any error on
 * unchanged.
 */
#include "platform/app_data_dir.hpp"

namespace talvane {

Result<std::filesystem::path> app_data_dir() {
  Result<std::filesystem::path> base = roaming_config_dir();
  if (!base) return base;
  return *base / kAppIdentifier;
}

}  // namespace talvane
