#pragma once
// Outside text (a page's, a request's, a file name) as it may go into a log
// line or an error message: it can neither end the line nor pass for text of
// the host's own.
#include <cstddef>
#include <string>
#include <string_view>

namespace talvane {

// The path as it may go into a log line: C0 and C1 controls, DEL, U+2028 and
// U+2029 become "\xHH" or "\u{HHHH}" and a backslash "\\", so a decoded
// name can neither end the line nor pass for one already escaped. Expects
// valid UTF-8, as decode_request_path gives.
std::string escape_control_characters(std::string_view path);

// Outside text (from a page, a request) as it may go into a log line: invalid UTF-8 replaced,
// cut after `max_bytes` bytes on a character boundary (the cut is marked with the number of
// bytes left out), then escaped as above. One line, however long or odd the text.
std::string loggable_text(std::string_view text, std::size_t max_bytes);

// Text in double quotes, escaped as a string literal: quote and backslash
// with a backslash, "\n", "\r" and "\t", other controls as "\u{HH}". At most
// `max_bytes` of the text go in; a cut text is followed by "...".
std::string quoted_text(std::string_view text, std::size_t max_bytes = std::string_view::npos);

}  // namespace talvane
