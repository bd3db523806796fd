#pragma once
// The embedded-asset server: serves the front end compiled into the program on
// localhost, bound by the same rule as the package server.
#include <cstdint>
#include <memory>
#include <span>

#include "support/embedded_assets.hpp"
#include "support/result.hpp"

namespace talvane {

struct AssetServer;

struct AssetServerHandle {
  std::shared_ptr<AssetServer> server;
};

Result<AssetServerHandle> start_asset_server(std::span<const EmbeddedAsset> assets,
                                             std::uint16_t port);

}  // namespace talvane
