/*
 * Reads the machine id from the first file that yields non-blank text, trimming trailing newlines,
 * carriage returns and spaces.
 */
#include <fstream>
#include <sstream>

#include "platform/machine_id.hpp"

namespace talvane {

Result<std::string> installation_identifier() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(path);
    if (!in) continue;
    std::stringstream text;
    text << in.rdbuf();
    std::string id = text.str();
    // Only the end is trimmed; leading whitespace stays part of the id.
    while (!id.empty() && (id.back() == '\n' || id.back() == '\r' || id.back() == ' '))
      id.pop_back();
    if (!id.empty()) return id;
  }
  return Error{
      "no installation identifier: /etc/machine-id is missing or empty (run "
      "systemd-machine-id-setup "
      "or dbus-uuidgen --ensure=/etc/machine-id)"};
}

}  // namespace talvane
