#pragma once
// What kind of Windows installer a downloaded update is, told by its first bytes.
#include <string_view>

namespace talvane {

enum class InstallerKind { unknown, zip, exe, msi };

// "PK\3\4": a ZIP archive holding the installer; "MZ": a Windows executable;
// the OLE compound-file signature: an MSI package.
InstallerKind installer_kind(std::string_view bytes);

}  // namespace talvane
