/*
 * Parses the acceleration setting, looks for a DRM render node, and combines the two into the
 * decision to use hardware acceleration.
 */
#include "platform/rendering.hpp"

#include <system_error>

namespace talvane::shell {

std::optional<Acceleration> parse_acceleration(const std::string& text) {
  if (text.empty() || text == "auto") return Acceleration::automatic;
  if (text == "always") return Acceleration::always;
  if (text == "never") return Acceleration::never;
  return std::nullopt;
}

bool has_render_node(const std::filesystem::path& dri_dir) {
  std::error_code error;
  // Any error, including a missing directory, stops the walk and counts as no render node.
  for (std::filesystem::directory_iterator it(dri_dir, error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

bool use_acceleration(Acceleration setting, bool gpu_present) {
  switch (setting) {
    case Acceleration::always:
      return true;
    case Acceleration::never:
      return false;
    case Acceleration::automatic:
      break;
  }
  // Only the automatic setting consults the GPU check.
  return gpu_present;
}

}  // namespace talvane::shell
