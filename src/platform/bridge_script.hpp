#pragma once
#include <string>

namespace talvane::shell {

// The injected bridge with its placeholders (@ORIGIN@, @TOKEN@, @LABEL@).
const char* bridge_script_template();

// The script for one window: only pages of `origin` get the bridge.
std::string bridge_script(const std::string& origin, const std::string& token,
                          const std::string& label);

}  // namespace talvane::shell
