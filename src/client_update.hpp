#pragma once
// The host's once-per-start check for a newer build of itself.
#include <string>

#include "platform/shell.hpp"
#include "settings.hpp"

namespace talvane {

struct ClientUpdateDeps {
  Settings settings;
  std::string device_id;
};

void check_for_client_update(shell::App& app, const ClientUpdateDeps& deps);

}  // namespace talvane
