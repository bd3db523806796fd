#pragma once
// The host's once-per-start check for a newer build of itself.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/shell.hpp"
#include "settings.hpp"

namespace talvane {

struct ClientUpdateDeps {
  Settings settings;
  std::string device_id;
  // Where the host remembers the versions it installed (in its data folder).
  std::filesystem::path state_file;
  // How long a new build may take to print its version before it is given up.
  std::chrono::milliseconds version_probe{10'000};
  // The updater's default headers and keys, as registered with the builder. The keys go only
  // to the management server's origin (settings.server_url).
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::pair<std::string, std::string>> credentials;
};

void check_for_client_update(shell::App& app, const ClientUpdateDeps& deps);

// The host name of an http(s) URL ("https://user@Host:8443/x" gives "Host"); empty
// when there is none.
std::string url_host_name(std::string_view url);

// `text` with every occurrence of `host` (ignoring case) replaced by "workerUrl", so
// the management server's address stays out of the log. An empty host changes nothing.
std::string redact_host(std::string_view text, std::string_view host);

// "[UPDATE - CLIENT] Downloaded <total> from Some(<length>)." or "... from None."
std::string download_progress_line(std::uint64_t total,
                                   std::optional<std::uint64_t> content_length);

}  // namespace talvane
