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

}  // namespace talvane
