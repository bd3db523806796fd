/*
 * Converts UTF-16 registry text to UTF-8 by walking code units, joining valid surrogate pairs into
 * one code point and encoding each code point with append_utf8.
 */
#include "platform/machine_id.hpp"

namespace talvane {
namespace {

// Picks 1 to 4 bytes by range. For example, U+00E9 gives 0xC3 (0xC0|3) then 0xA9 (0x80|0x29).
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string registry_text_to_utf8(std::u16string_view data, bool multi_string) {
  while (!data.empty() && data.back() == u'\0') data.remove_suffix(1);
  std::string out;
  for (size_t i = 0; i < data.size(); ++i) {
    char16_t unit = data[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < data.size() && data[i + 1] >= 0xDC00 &&
        data[i + 1] <= 0xDFFF) {
      // A high unit followed by a low unit makes one code point. For example, 0xD83D 0xDE00 gives
      // 0x10000 + (0x3D<<10) + 0x200 = 0x1F600.
      append_utf8(out, 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (data[i + 1] - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else if (unit == u'\0' && multi_string) {
      out += '\n';
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

}  // namespace talvane
