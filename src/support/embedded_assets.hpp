#pragma once
// The front end compiled into the program: request path -> Brotli-compressed bytes.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace talvane {

struct EmbeddedAsset {
  std::string_view path;        // "/index.html"
  std::string_view compressed;  // Brotli (RFC 7932)
};

// Defined by the source that the build generates from the front-end folder.
std::span<const EmbeddedAsset> embedded_front_end();

// The decompressed bytes of the asset at `path` among `assets`, or nothing when
// there is none (or its bytes do not decompress).
std::optional<std::string> find_embedded_asset(std::span<const EmbeddedAsset> assets,
                                               std::string_view path);
// The same among the front end compiled into the program. Inline: a program
// without an embedded front end (a benchmark) links the library without it.
inline std::optional<std::string> find_embedded_asset(std::string_view path) {
  return find_embedded_asset(embedded_front_end(), path);
}

}  // namespace talvane
