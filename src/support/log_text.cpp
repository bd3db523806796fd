/*
 * Makes outside text fit for a single log line or message. escape_control_characters rewrites
 * control and line-separator characters byte by byte. loggable_text first repairs the UTF-8, then
 * trims it on a character boundary, then escapes it. quoted_text trims and escapes the text as a
 * quoted literal without repairing UTF-8.
 */
#include "support/log_text.hpp"

#include <cstdint>
#include <cstdio>

#include "support/percent_decode.hpp"

namespace talvane {

std::string escape_control_characters(std::string_view path) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    auto byte = static_cast<std::uint8_t>(path[i]);
    // Bytes past the end read as 0, which matches none of the multi-byte patterns below.
    auto next = i + 1 < path.size() ? static_cast<std::uint8_t>(path[i + 1]) : 0;
    auto third = i + 2 < path.size() ? static_cast<std::uint8_t>(path[i + 2]) : 0;
    if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      out += kDigits[byte >> 4];
      out += kDigits[byte & 0x0F];
    } else if (byte == '\\') {
      out += "\\\\";
    } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {  // U+0080..U+009F
      out += "\\u{00";
      out += kDigits[next >> 4];
      out += kDigits[next & 0x0F];
      out += '}';
      ++i;
    } else if (byte == 0xE2 && next == 0x80 && (third == 0xA8 || third == 0xA9)) {
      out += third == 0xA8 ? "\\u{2028}" : "\\u{2029}";
      i += 2;
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out;
}

std::string loggable_text(std::string_view text, std::size_t max_bytes) {
  const std::string valid = replace_invalid_utf8(text);
  if (valid.size() <= max_bytes) return escape_control_characters(valid);
  // Steps back over continuation bytes (10xxxxxx) so no character is split: with max_bytes 4 and
  // "abcé" (é is two bytes), valid[4] is a continuation byte, cut becomes 3 and the result is
  // "abc... (2 more bytes)".
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<std::uint8_t>(valid[cut]) & 0xC0) == 0x80) --cut;
  return escape_control_characters(std::string_view(valid).substr(0, cut)) + "... (" +
         std::to_string(valid.size() - cut) + " more bytes)";
}

std::string quoted_text(std::string_view text, std::size_t max_bytes) {
  const bool cut = text.size() > max_bytes;
  if (cut) {
    // This is the same boundary step as in loggable_text, but here the marker is a bare "..." with
    // no count.
    std::size_t end = max_bytes;
    while (end > 0 && (static_cast<std::uint8_t>(text[end]) & 0xC0) == 0x80) --end;
    text = text.substr(0, end);
  }
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char escaped[12];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  if (cut) out += "...";
  return out;
}

}  // namespace talvane
