#pragma once
// The local interface server: serves the stored package on localhost.
#include <cstdint>

namespace talvane {

// Binds and serves until the process ends; returns only when it cannot start.
void serve_interface_package(std::uint16_t port);

}  // namespace talvane
