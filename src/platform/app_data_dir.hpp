#pragma once
#include <filesystem>

#include "support/result.hpp"

namespace talvane {

inline constexpr char kAppIdentifier[] = "hu.velmorin.talvane";

// The per-user roaming configuration folder: XDG_CONFIG_HOME when absolute,
// else ~/.config (app_data_dir_linux.cpp); the Roaming AppData known folder on
// Windows (app_data_dir_windows.cpp). The error is "Unknown Application Config Dir".
Result<std::filesystem::path> roaming_config_dir();

// That folder joined with the application identifier. Resolved anew on every
// call; features reach it through System::data_dir.
Result<std::filesystem::path> app_data_dir();

}  // namespace talvane
