#include <fstream>
#include <sstream>

#include "support/log.hpp"
#include "support/mime_types.hpp"

namespace talvane {

// Loads /etc/mime.types whole and parses it. When the file cannot be opened, it logs and returns
// an empty table, leaving only the fixed types and the default.
MimeTable system_mime_table() {
  std::ifstream file("/etc/mime.types", std::ios::binary);
  if (!file) {
    log_line("[ZIPHTTP] /etc/mime.types cannot be read; unknown extensions are served as " +
             std::string(kDefaultMimeType));
    return {};
  }
  std::ostringstream text;
  text << file.rdbuf();
  return parse_mime_types(text.str());
}

}  // namespace talvane
