#pragma once
// Binding rule shared by both local servers on port 9768: the first address
// that "localhost" resolves to and that can be bound, with SO_REUSEADDR only.
// cpp-httplib would otherwise set SO_REUSEPORT, and two servers could then
// silently share the port.
#include <httplib.h>

#include <cstdint>
#include <string>

#include "support/result.hpp"

namespace talvane {

Status bind_localhost(httplib::Server& server, std::uint16_t port);

}  // namespace talvane
