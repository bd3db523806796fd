/*
 * Picks a MIME type from a file name's extension. kFixedTypes is scanned first, then a table
 * parsed from mime.types text, with application/octet-stream when neither knows the extension. The
 * one-argument mime_type_for builds the system table on first use and keeps it for the life of the
 * process.
 */
#include "support/mime_types.hpp"

#include <utility>

namespace talvane {
namespace {

// The front end's own file types; these win over whatever the system says.
constexpr std::pair<std::string_view, std::string_view> kFixedTypes[] = {
    {"html", "text/html"},
    {"htm", "text/html"},
    {"js", "text/javascript"},
    {"mjs", "application/javascript"},
    {"css", "text/css"},
    {"map", "text/plain"},
    {"txt", "text/plain"},
    {"json", "application/json"},
    {"ico", "image/x-icon"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"gif", "image/gif"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"woff", "application/font-woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "application/font-sfnt"},
    {"wasm", "application/wasm"},
    {"xml", "text/xml"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
};

char ascii_lower(char c) {
  // Only ASCII letters change, whatever the locale; bytes of UTF-8 names stay as they are.
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Empty when the name has no extension.
std::string_view extension_of(std::string_view name) {
  // Only the last path component counts: "a.v2/readme" has no extension, "x/b.tar.gz" gives "gz",
  // and ".env" gives none because its dot is first.
  std::size_t slash = name.rfind('/');
  std::string_view component = slash == std::string_view::npos ? name : name.substr(slash + 1);
  std::size_t dot = component.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return component.substr(dot + 1);
}

}  // namespace

MimeTable parse_mime_types(std::string_view text) {
  MimeTable table;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // Everything from "#" on is dropped before the line is split into words.
    line = line.substr(0, line.find('#'));

    std::string_view type;
    while (!line.empty()) {
      // "\r" counts as whitespace, so CRLF files parse the same.
      std::size_t start = line.find_first_not_of(" \t\r");
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      std::size_t stop = line.find_first_of(" \t\r");
      std::string_view word = line.substr(0, stop);
      line = stop == std::string_view::npos ? std::string_view{} : line.substr(stop);
      // The first word is the type and the rest are its extensions. "text/plain txt TXT" maps
      // "txt" once, since the second is a repeat after lowercasing, and a line with only a type
      // adds nothing.
      if (type.empty())
        type = word;
      else
        table.emplace(lower_ascii(word), std::string(type));  // keeps the first
    }
  }
  return table;
}

std::string_view mime_type_for(std::string_view name, const MimeTable& common) {
  std::string extension = lower_ascii(extension_of(name));
  if (extension.empty()) return kDefaultMimeType;
  for (const auto& [fixed_extension, type] : kFixedTypes)
    if (fixed_extension == extension) return type;
  auto found = common.find(extension);
  // The view points into `common`, so it stays valid only while that table lives.
  return found == common.end() ? kDefaultMimeType : std::string_view(found->second);
}

std::string_view mime_type_for(std::string_view name) {
  static const MimeTable common = system_mime_table();
  return mime_type_for(name, common);
}

}  // namespace talvane
