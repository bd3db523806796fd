/*
 * Supplies the common MIME table on Windows by parsing embedded text in the mime.types format, so
 * the same parser and lookup rules apply on every platform.
 */
#include "support/mime_types.hpp"

namespace talvane {
namespace {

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

}  // namespace

// This parses the table on each call; mime_type_for(name) calls it once and keeps the result. Each
// line is a type and its extensions, so "audio/ogg ogg oga opus" maps three. The blank first and
// last lines add nothing, and an extension also in kFixedTypes is never looked up here.
MimeTable system_mime_table() {
  return parse_mime_types(kBuiltinCommonTypes);
}

}  // namespace talvane
