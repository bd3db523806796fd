#pragma once
// The deployment's settings. They come from environment variables and an
// optional JSON settings file; the environment wins. Nothing here is built in.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/system.hpp"
#include "platform/updater_release.hpp"
#include "support/http_client.hpp"

namespace talvane {

struct Settings {
  std::string server_url;        // management server base URL
  std::string server_key;        // "Authorization" for the management server
  std::string package_key;       // "Authorization" for the package download
  std::string sentry_dsn;        // host crash-report DSN; empty turns reporting off
  std::string updater_endpoint;  // client update URL template
  std::string updater_pubkey;    // Base64 minisign public key
  std::string client_kind;       // client-kind path segment of the update endpoint
  std::string
      ca_file;  // CA bundle (PEM) for the management server's certificates; empty: the system's
  std::string hardware_acceleration;  // "auto" (empty), "always" or "never"
  // The largest answer any host download keeps in memory (setting max_download_mb, in MiB).
  std::uint64_t max_download_bytes = kDefaultMaxBodyBytes;
  // The largest host build the updater downloads (setting max_build_mb, in MiB).
  std::uint64_t max_build_bytes = shell::kDefaultMaxBuildBytes;
  std::string download_dir;  // absolute folder for exported files; empty: the user's downloads
};

// The upper bound of max_download_mb and max_build_mb.
inline constexpr std::uint64_t kMaxDownloadMbLimit = 65536;

struct SettingsSource {
  std::function<std::optional<std::string>(const std::string&)> env;
  std::optional<std::filesystem::path> file;  // read when it exists
};

struct LoadedSettings {
  Settings settings;
  std::vector<std::string> warnings;  // an unreadable file or value; never fatal
};

// TALVANE_SETTINGS names the settings file; otherwise settings.json in the
// application data folder.
SettingsSource default_settings_source(const System& system);
LoadedSettings load_settings(const SettingsSource& source);

}  // namespace talvane
