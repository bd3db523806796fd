#pragma once
// The application context: identity, the window, permissions, updater settings
// and the embedded front end. Fixed when the program is built.
#include <cstdint>
#include <string>

#include "platform/shell.hpp"
#include "settings.hpp"

namespace talvane {

inline constexpr char kProductName[] = "talvane";
// A test build of a "next" version overrides this (CMake target talvane_e2e_next).
#ifndef TALVANE_HOST_VERSION
#define TALVANE_HOST_VERSION "2.0.0"
#endif
inline constexpr char kHostVersion[] = TALVANE_HOST_VERSION;
inline constexpr char kDisplayName[] = "Ervalda";
inline constexpr std::uint16_t kLocalInterfacePort = 9768;
inline constexpr char kUserAgent[] = "Talvane (WebView;?client=crab)";

// "http://localhost:9768/index.html"
std::string local_interface_address();

// The updater's endpoint and key come from the deployment's settings.
Result<shell::Context> make_app_context(const Settings& settings);

}  // namespace talvane
