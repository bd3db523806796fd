#pragma once
// Turning an HTTP request target into the path text that names a file.
#include <cstddef>
#include <string>
#include <string_view>

namespace talvane {

// Cuts the target at the first "?", turns every "%" followed by two hex digits
// into that byte ("+" stays "+", a "%" without two hex digits stays as it is),
// then replaces invalid UTF-8 with U+FFFD. No other normalisation.
std::string decode_request_path(std::string_view target);

// Every maximal ill-formed subsequence (overlong forms, surrogates, values
// above U+10FFFF, stray or missing continuation bytes) becomes one U+FFFD.
std::string replace_invalid_utf8(std::string_view bytes);

// The path as it may go into a log line: C0 and C1 controls, DEL, U+2028 and
// U+2029 become "\xHH" or "\u{HHHH}" and a backslash "\\", so a decoded
// name can neither end the line nor pass for one already escaped. Expects
// valid UTF-8, as decode_request_path gives.
std::string escape_control_characters(std::string_view path);

// Outside text (from a page, a request) as it may go into a log line: invalid UTF-8 replaced,
// cut after `max_bytes` bytes on a character boundary (the cut is marked with the number of
// bytes left out), then escaped as above. One line, however long or odd the text.
std::string loggable_text(std::string_view text, std::size_t max_bytes);

}  // namespace talvane
