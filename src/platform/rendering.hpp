#pragma once
// Whether the web view may composite and draw through the GPU. Without a GPU,
// OpenGL is a software renderer, and compositing through it costs the display
// several times the CPU and seconds of delay per change (docs/benchmark.md).
#include <filesystem>
#include <optional>
#include <string>

namespace talvane::shell {

enum class Acceleration { automatic, always, never };

// "auto" (or empty), "always" or "never"; anything else is nothing.
std::optional<Acceleration> parse_acceleration(const std::string& text);

// A DRM render node ("renderD128", ...) in `dri_dir` means a GPU that OpenGL
// can use; a machine without one renders GL in software.
bool has_render_node(const std::filesystem::path& dri_dir = "/dev/dri");

// Whether web content is drawn with hardware acceleration: what the setting
// says, and for "automatic" whether there is a GPU.
bool use_acceleration(Acceleration setting, bool gpu_present);

}  // namespace talvane::shell
