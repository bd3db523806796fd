#include "support/mime_types.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace talvane {
namespace {

// A common table that disagrees with the fixed one on purpose ("js").
const MimeTable kCommon = parse_mime_types(
    "application/x-javascript js\n"
    "application/pdf pdf\n"
    "application/gzip gz\n");

TEST(MimeTypes, ChoosesByExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // The fixed table, every row.
      {"spa/index.html", "text/html"},
      {"spa/page.htm", "text/html"},
      {"spa/assets/app.js", "text/javascript"},
      {"spa/worker.mjs", "application/javascript"},
      {"spa/style.css", "text/css"},
      {"spa/app.js.map", "text/plain"},
      {"spa/robots.txt", "text/plain"},
      {"manifest.json", "application/json"},
      {"spa/favicon.ico", "image/x-icon"},
      {"spa/logo.png", "image/png"},
      {"spa/logo.svg", "image/svg+xml"},
      {"spa/photo.webp", "image/webp"},
      {"spa/photo.avif", "image/avif"},
      {"spa/anim.gif", "image/gif"},
      {"spa/photo.jpg", "image/jpeg"},
      {"spa/photo.jpeg", "image/jpeg"},
      {"spa/font.woff", "application/font-woff"},
      {"spa/font.woff2", "font/woff2"},
      {"spa/font.ttf", "font/ttf"},
      {"spa/font.otf", "application/font-sfnt"},
      {"spa/module.wasm", "application/wasm"},
      {"spa/feed.xml", "text/xml"},
      {"spa/chime.mp3", "audio/mpeg"},
      {"spa/clip.mp4", "video/mp4"},
      {"spa/clip.webm", "video/webm"},
      // Letter case of the extension does not matter; the name is untouched.
      {"spa/app.JS", "text/javascript"},
      {"spa/INDEX.HtMl", "text/html"},
      {"spa/REPORT.PDF", "application/pdf"},
      // Only the last dot of the last component counts.
      {"spa/archive.tar.gz", "application/gzip"},
      {"spa/v1.2/LICENSE", "application/octet-stream"},
      {"spa/v1.2/app.css", "text/css"},
      {"spa/..js", "text/javascript"},
      // No extension: none at all, a leading dot only, a trailing dot.
      {"spa/LICENSE", "application/octet-stream"},
      {"spa/.htaccess", "application/octet-stream"},
      {"spa/.env.css", "text/css"},
      {"spa/file.", "application/octet-stream"},
      {"spa/", "application/octet-stream"},
      {"", "application/octet-stream"},
      // Unknown to both tables.
      {"spa/data.unknownext", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(mime_type_for(name, kCommon), type) << name;
}

TEST(MimeTypes, ParsesTheMimeTypesFormat) {
  MimeTable table = parse_mime_types(
      "# comment line with text/fake fake\n"
      "\n"
      "text/csv\tcsv\r\n"
      "application/pdf   pdf  PDFX # trailing comment ignored\n"
      "application/x-other pdf\n"
      "type/without-extensions\n"
      "   \t  \n"
      "audio/ogg ogg oga opus");
  const MimeTable expected = {
      {"csv", "text/csv"},  {"pdf", "application/pdf"}, {"pdfx", "application/pdf"},
      {"ogg", "audio/ogg"}, {"oga", "audio/ogg"},       {"opus", "audio/ogg"},
  };
  EXPECT_EQ(table, expected);
}

TEST(MimeTypes, UsesTheSystemTableForOtherExtensions) {
  if (!std::filesystem::exists("/etc/mime.types")) GTEST_SKIP() << "no /etc/mime.types";
  EXPECT_EQ(mime_type_for("spa/doc.pdf"), "application/pdf");
  EXPECT_EQ(mime_type_for("spa/table.CSV"), "text/csv");
  // The fixed table still wins where the system says otherwise.
  EXPECT_EQ(mime_type_for("spa/app.js"), "text/javascript");
  EXPECT_EQ(mime_type_for("spa/font.woff"), "application/font-woff");
  EXPECT_EQ(mime_type_for("spa/LICENSE"), "application/octet-stream");
}

}  // namespace
}  // namespace talvane
