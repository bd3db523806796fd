#pragma once
#include <string>

#include <nlohmann/json.hpp>

namespace talvane::shell {

// The isolated script world of the bridge's relay; only it has the host's
// message handler.
inline constexpr char kBridgeWorld[] = "talvane-bridge";

// src/platform/bridge.js with its placeholders (@ORIGIN@, @TOKEN@, @LABEL@).
const char* bridge_script_template();

// The two scripts for one window: `page` for the page's world, `relay` for
// kBridgeWorld. Only top frames of `origin` act on them.
struct BridgeScripts {
  std::string page;
  std::string relay;
};
BridgeScripts bridge_scripts(const std::string& origin, const std::string& token,
                             const std::string& label);

// The script, evaluated in kBridgeWorld, that hands one host event to the page.
std::string bridge_event_script(const std::string& event, const nlohmann::json& payload);

}  // namespace talvane::shell
