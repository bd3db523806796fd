#include "ziphttp.hpp"

namespace talvane {

void serve_interface_package(std::uint16_t) {}

}  // namespace talvane
