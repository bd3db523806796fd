#include "support/mime_types.hpp"

#include <utility>

#ifndef _WIN32
#include <fstream>
#include <sstream>

#include "support/log.hpp"
#endif

namespace talvane {
namespace {

constexpr std::string_view kDefaultType = "application/octet-stream";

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

#ifdef _WIN32
// Windows has no mime.types; these match Debian's for common file types.
constexpr std::string_view kBuiltinCommonTypes = R"(
application/pdf pdf
application/zip zip
application/gzip gz
application/x-tar tar
application/x-xz xz
application/zstd zst
application/x-7z-compressed 7z
application/vnd.rar rar
application/rtf rtf
application/msword doc
application/vnd.openxmlformats-officedocument.wordprocessingml.document docx
application/vnd.ms-excel xls
application/vnd.openxmlformats-officedocument.spreadsheetml.sheet xlsx
application/vnd.ms-powerpoint ppt
application/vnd.openxmlformats-officedocument.presentationml.presentation pptx
application/vnd.oasis.opendocument.text odt
application/vnd.oasis.opendocument.spreadsheet ods
application/vnd.oasis.opendocument.presentation odp
application/epub+zip epub
application/sql sql
application/xhtml+xml xhtml
application/ld+json jsonld
application/atom+xml atom
application/x-rss+xml rss
application/vnd.ms-fontobject eot
application/java-archive jar
application/x-sh sh
text/csv csv
text/markdown md markdown
text/calendar ics
text/vcard vcf
text/x-python py
text/x-csrc c
text/x-chdr h
text/x-c++src cpp
message/rfc822 eml
audio/ogg ogg oga opus
audio/flac flac
audio/mp4 m4a
audio/aac aac
audio/x-wav wav
video/ogg ogv
video/quicktime mov
video/x-msvideo avi
video/x-matroska mkv
video/mpeg mpeg mpg
video/x-ms-wmv wmv
image/bmp bmp
image/tiff tif tiff
image/heic heic
image/jxl jxl
image/apng apng
)";

MimeTable load_common_table() {
  return parse_mime_types(kBuiltinCommonTypes);
}
#else
MimeTable load_common_table() {
  std::ifstream file("/etc/mime.types", std::ios::binary);
  if (!file) {
    log_line("[ZIPHTTP] /etc/mime.types cannot be read; unknown extensions are served as " +
             std::string(kDefaultType));
    return {};
  }
  std::ostringstream text;
  text << file.rdbuf();
  return parse_mime_types(text.str());
}
#endif

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Empty when the name has no extension.
std::string_view extension_of(std::string_view name) {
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
    line = line.substr(0, line.find('#'));

    std::string_view type;
    while (!line.empty()) {
      std::size_t start = line.find_first_not_of(" \t\r");
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      std::size_t stop = line.find_first_of(" \t\r");
      std::string_view word = line.substr(0, stop);
      line = stop == std::string_view::npos ? std::string_view{} : line.substr(stop);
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
  if (extension.empty()) return kDefaultType;
  for (const auto& [fixed_extension, type] : kFixedTypes)
    if (fixed_extension == extension) return type;
  auto found = common.find(extension);
  return found == common.end() ? kDefaultType : std::string_view(found->second);
}

std::string_view mime_type_for(std::string_view name) {
  static const MimeTable common = load_common_table();
  return mime_type_for(name, common);
}

}  // namespace talvane
