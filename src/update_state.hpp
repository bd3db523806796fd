#pragma once
// What the host remembers of its own updates across starts, so that a build that does not
// become what it claimed is never installed again (no install-restart loop).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace talvane {

struct UpdateState {
  std::vector<std::string> installed;  // versions this host put in place, oldest first
};

// The most versions the file keeps; older ones drop out.
inline constexpr std::size_t kRememberedVersions = 32;

struct LoadedUpdateState {
  UpdateState state;
  std::optional<std::string> warning;  // an unreadable or corrupt file, read as empty
};

// A missing file is an empty state without a warning.
LoadedUpdateState read_update_state(const std::filesystem::path& file);

// Written beside itself and renamed over the old file, so a crash leaves one or the other.
Status write_update_state(const std::filesystem::path& file, const UpdateState& state);

// Adds `version`, keeping the last kRememberedVersions.
void remember_installed(UpdateState& state, const std::string& version);

// Why a program of version `running` must not install `offered`; nothing when it may. Only a
// really newer version, never installed before, is installed.
std::optional<std::string> install_refusal(std::string_view offered, std::string_view running,
                                           const UpdateState& state);

}  // namespace talvane
