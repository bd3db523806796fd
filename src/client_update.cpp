#include "client_update.hpp"

namespace talvane {

// Self-update arrives with the signed-build work; until then each start keeps
// the installed build.
void check_for_client_update(shell::App&, const ClientUpdateDeps&) {}

}  // namespace talvane
