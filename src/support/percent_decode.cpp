/*
 * Turns an HTTP request target into file-path text: the query is cut off, percent escapes become
 * raw bytes, and those bytes then pass through replace_invalid_utf8. That function walks the bytes
 * one sequence at a time, using lead_rule to learn each sequence's length and the allowed range of
 * its second byte.
 */
#include "support/percent_decode.hpp"

#include <cstdint>

namespace talvane {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed sequence that `lead` starts, and the range its
// second byte must fall in; the narrower ranges exclude overlong forms,
// surrogates and values above U+10FFFF. Length 0: never a lead byte.
struct LeadRule {
  int length;
  std::uint8_t second_low;
  std::uint8_t second_high;
};

LeadRule lead_rule(std::uint8_t lead) {
  if (lead <= 0x7F) return {1, 0, 0};
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

std::string replace_invalid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    LeadRule rule = lead_rule(static_cast<std::uint8_t>(bytes[i]));
    if (rule.length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // Count how many bytes of the sequence are acceptable.
    std::size_t good = 1;
    // `good` stops at the first byte that does not fit, or at the end of input, so one replacement
    // covers only the accepted prefix and the bad byte is looked at again as a lead. For example,
    // E2 82 41 gives good = 2, one replacement, then 'A'.
    while (good < static_cast<std::size_t>(rule.length) && i + good < bytes.size()) {
      auto byte = static_cast<std::uint8_t>(bytes[i + good]);
      bool fits = good == 1 ? byte >= rule.second_low && byte <= rule.second_high
                            : byte >= 0x80 && byte <= 0xBF;
      if (!fits) break;
      ++good;
    }
    if (good == static_cast<std::size_t>(rule.length))
      out.append(bytes.substr(i, good));
    else
      out += kReplacement;
    i += good;
  }
  return out;
}

std::string decode_request_path(std::string_view target) {
  target = target.substr(0, target.find('?'));
  std::string decoded;
  decoded.reserve(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    // The test i + 2 < size keeps both hex digits inside the target, so a trailing "%4" is copied
    // as it is. Decoding happens before the UTF-8 pass, so escaped bytes such as %C3%A9 are
    // checked together with literal ones.
    if (target[i] == '%' && i + 2 < target.size() && hex_value(target[i + 1]) >= 0 &&
        hex_value(target[i + 2]) >= 0) {
      decoded += static_cast<char>(hex_value(target[i + 1]) * 16 + hex_value(target[i + 2]));
      i += 2;
    } else {
      decoded += target[i];
    }
  }
  return replace_invalid_utf8(decoded);
}

}  // namespace talvane
