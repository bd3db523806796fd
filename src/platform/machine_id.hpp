#pragma once
// The installation identifier that the device id is derived from: the registry
// value MachineGuid on Windows, /etc/machine-id on Linux.
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace talvane {

Result<std::string> installation_identifier();

// Registry string data (UTF-16) as UTF-8: unpaired surrogates become U+FFFD,
// trailing NULs are dropped, and for a multi-string each inner NUL becomes a
// line feed.
std::string registry_text_to_utf8(std::u16string_view data, bool multi_string);

}  // namespace talvane
