#pragma once
// MIME types of the interface package's files, chosen by extension.
#include <string>
#include <string_view>
#include <unordered_map>

namespace talvane {

inline constexpr std::string_view kDefaultMimeType = "application/octet-stream";

// Lower-case extension -> MIME type.
using MimeTable = std::unordered_map<std::string, std::string>;

// Reads the mime.types format: "type ext ext ..." per line, "#" starts a
// comment. An extension registered more than once keeps its first type.
MimeTable parse_mime_types(std::string_view text);

// The fixed table for the front end's own file types first, then `common`,
// else "application/octet-stream". The extension is the text after the last
// dot of the last path component, matched without regard to letter case; a
// component whose only dot is its first character has none.
std::string_view mime_type_for(std::string_view name, const MimeTable& common);

// The system's common table: /etc/mime.types (mime_types_linux.cpp), or a
// built-in table on Windows, which has none (mime_types_windows.cpp).
MimeTable system_mime_table();

// The same with the system's common table, loaded once.
std::string_view mime_type_for(std::string_view name);

}  // namespace talvane
