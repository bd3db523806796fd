#pragma once
#include <filesystem>

#include "support/result.hpp"

namespace talvane {

inline constexpr char kAppIdentifier[] = "hu.velmorin.talvane";

// The per-user roaming application data folder joined with the application
// identifier. Resolved anew on every call. The error is "Unknown Application Config Dir".
Result<std::filesystem::path> app_data_dir();

// Creates the folder and its missing parents; the error is the file-system error.
Status ensure_app_data_dir();

}  // namespace talvane
