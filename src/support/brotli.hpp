/*
 * Declares in-memory Brotli decompression of one complete stream into a string.
 */
#pragma once
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace talvane {

Result<std::string> brotli_decompress(std::string_view compressed);

}  // namespace talvane
