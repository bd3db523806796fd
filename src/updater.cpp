#include "updater.hpp"

#include "support/log.hpp"

namespace talvane {

bool install_package(const std::string&, const std::string&, const PackageSettings&) {
  log_line("[UPDATE - SPA] Package installation is not available in this build.");
  return false;
}

}  // namespace talvane
