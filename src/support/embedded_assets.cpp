/*
 * Looks up an asset by exact path with a linear scan and Brotli-decompresses only the matching
 * entry. A failed decompression gives nothing, just as an unknown path does.
 */
#include "support/embedded_assets.hpp"

#include "support/brotli.hpp"

namespace talvane {

std::optional<std::string> find_embedded_asset(std::span<const EmbeddedAsset> assets,
                                               std::string_view path) {
  for (const EmbeddedAsset& asset : assets) {
    if (asset.path == path) {
      Result<std::string> bytes = brotli_decompress(asset.compressed);
      if (!bytes) return std::nullopt;
      return std::move(*bytes);
    }
  }
  return std::nullopt;
}

}  // namespace talvane
