/*
 * Classifies a download by checking its leading bytes against three signatures in turn. Too-short
 * or unmatched input is unknown.
 */
#include "platform/installer_kind.hpp"

namespace talvane {

InstallerKind installer_kind(std::string_view bytes) {
  using namespace std::string_view_literals;
  if (bytes.starts_with("PK\x03\x04"sv)) return InstallerKind::zip;
  if (bytes.starts_with("MZ"sv)) return InstallerKind::exe;
  if (bytes.starts_with("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv)) return InstallerKind::msi;
  return InstallerKind::unknown;
}

}  // namespace talvane
