/*
 * Start-up preparation only ensures the data folder exists; the manifest check always answers
 * false.
 */
#include "zipdist.hpp"

#include "platform/app_data_dir.hpp"

namespace talvane {

Status prepare_interface_package(std::int64_t, const PackageSettings&) { return ensure_app_data_dir(); }

bool manifest_check(std::int64_t) { return false; }

}  // namespace talvane
