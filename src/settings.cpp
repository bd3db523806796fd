/*
 * Builds the deployment's Settings from a JSON file and then the environment, collecting warnings
 * instead of failing. Text settings go through the kFields table straight into their Settings
 * member. The two size settings are first gathered as raw text in RawValues from both sources and
 * only then validated, so the last source wins before any parsing. load_settings then trims the
 * server URL, falls back on a bad acceleration or download folder value, and derives a default
 * updater endpoint.
 */
#include "settings.hpp"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/rendering.hpp"
#include "support/log_text.hpp"

namespace talvane {
namespace {

struct Field {
  const char* env;
  const char* key;
  // The Settings string member the value lands in, shared by the file pass and the environment
  // pass.
  std::string Settings::*member;
};

constexpr Field kFields[] = {
    {"TALVANE_SERVER_URL", "server_url", &Settings::server_url},
    {"TALVANE_SERVER_KEY", "server_key", &Settings::server_key},
    {"TALVANE_PACKAGE_KEY", "package_key", &Settings::package_key},
    {"TALVANE_SENTRY_DSN", "sentry_dsn", &Settings::sentry_dsn},
    {"TALVANE_UPDATER_ENDPOINT", "updater_endpoint", &Settings::updater_endpoint},
    {"TALVANE_UPDATER_PUBKEY", "updater_pubkey", &Settings::updater_pubkey},
    {"TALVANE_CLIENT_KIND", "client_kind", &Settings::client_kind},
    {"TALVANE_CA_FILE", "ca_file", &Settings::ca_file},
    {"TALVANE_HARDWARE_ACCELERATION", "hardware_acceleration", &Settings::hardware_acceleration},
    {"TALVANE_DOWNLOAD_DIR", "download_dir", &Settings::download_dir},
};

// Settings that are no text of their own, as the file or the environment gave them.
struct RawValues {
  std::optional<std::string> max_download_mb;
  std::optional<std::string> max_build_mb;
};

struct SizeSetting {
  const char* env;
  const char* key;
  std::optional<std::string> RawValues::*raw;
  std::uint64_t Settings::*member;
  std::uint64_t fallback;
};

constexpr SizeSetting kSizes[] = {
    {"TALVANE_MAX_DOWNLOAD_MB", "max_download_mb", &RawValues::max_download_mb,
     &Settings::max_download_bytes, kDefaultMaxBodyBytes},
    {"TALVANE_MAX_BUILD_MB", "max_build_mb", &RawValues::max_build_mb, &Settings::max_build_bytes,
     shell::kDefaultMaxBuildBytes},
};

// A missing file is silent; invalid JSON or a non-object gives one warning; a wrong-typed text
// value is skipped with a warning while the others still apply.
void read_file(const std::filesystem::path& path, LoadedSettings& loaded, RawValues& raw) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;  // no file is the usual case
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions off, a parse failure yields a discarded value, which is not an object and so
  // takes the warning path.
  nlohmann::json json = nlohmann::json::parse(text.str(), nullptr, false);
  if (!json.is_object()) {
    loaded.warnings.push_back("settings file " + path.string() + " is not a JSON object; ignored");
    return;
  }
  for (const Field& field : kFields) {
    auto it = json.find(field.key);
    if (it == json.end()) continue;
    if (it->is_string())
      loaded.settings.*field.member = it->get<std::string>();
    else
      loaded.warnings.push_back(std::string("setting ") + field.key + " is not a string; ignored");
  }
  for (const SizeSetting& size : kSizes) {
    if (auto it = json.find(size.key); it != json.end())
      raw.*size.raw = it->is_string() ? it->get<std::string>() : it->dump();
  }
}

// A whole number of MiB within the bounds; anything else keeps the default with a warning.
void apply_size(const SizeSetting& size, const std::optional<std::string>& text,
                LoadedSettings& loaded) {
  if (!text) return;
  std::uint64_t mb = 0;
  // The whole text must be consumed, so "512MB" is refused; "300" gives 300 × 1048576 = 314572800
  // bytes, and the 65536 ceiling keeps the product far below 64-bit overflow.
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), mb);
  if (error == std::errc() && end == text->data() + text->size() && mb >= 1 &&
      mb <= kMaxDownloadMbLimit) {
    loaded.settings.*size.member = mb * 1024 * 1024;
    return;
  }
  loaded.warnings.push_back(std::string("setting ") + size.key + " is \"" +
                            escape_control_characters(*text) + "\", not a whole number from 1 to " +
                            std::to_string(kMaxDownloadMbLimit) + "; " +
                            byte_size_text(size.fallback) + " is used");
}

std::string trailing_slash_removed(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

SettingsSource default_settings_source(const System& system) {
  SettingsSource source;
  source.env = [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
  // An empty TALVANE_SETTINGS counts as unset; with no data folder either, no settings file is
  // read.
  if (auto named = source.env("TALVANE_SETTINGS"); named && !named->empty()) {
    source.file = std::filesystem::path(*named);
  } else if (auto dir = system.data_dir()) {
    source.file = *dir / "settings.json";
  }
  return source;
}

LoadedSettings load_settings(const SettingsSource& source) {
  LoadedSettings loaded;
  RawValues raw;
  if (source.file) read_file(*source.file, loaded, raw);
  if (source.env) {
    for (const Field& field : kFields) {
      // A variable that is set but empty still overrides the file, leaving the setting empty.
      if (auto value = source.env(field.env)) loaded.settings.*field.member = *value;
    }
    for (const SizeSetting& size : kSizes) {
      if (auto value = source.env(size.env)) raw.*size.raw = *value;
    }
  }
  // Runs after both sources, so the warning quotes whichever text won, and an absent value keeps
  // the member's default.
  for (const SizeSetting& size : kSizes) apply_size(size, raw.*size.raw, loaded);
  Settings& s = loaded.settings;
  // Done before the endpoint is derived, so a URL ending in "//" does not produce a doubled slash
  // before "/updates/".
  s.server_url = trailing_slash_removed(s.server_url);
  if (!shell::parse_acceleration(s.hardware_acceleration)) {
    loaded.warnings.push_back("setting hardware_acceleration is \"" + s.hardware_acceleration +
                              "\", not auto, always or never; auto is used");
    s.hardware_acceleration = "auto";
  }
  if (!s.download_dir.empty() && !std::filesystem::path(s.download_dir).is_absolute()) {
    loaded.warnings.push_back(
        "setting download_dir is not an absolute path; the user's download folder is used");
    s.download_dir.clear();
  }
  if (s.updater_endpoint.empty() && !s.server_url.empty() && !s.client_kind.empty()) {
    // The placeholders stay literal, in the {{...}} form that expand_update_endpoint replaces.
    s.updater_endpoint =
        s.server_url + "/updates/" + s.client_kind + "/{{target}}/{{arch}}/{{current_version}}";
  }
  return loaded;
}

}  // namespace talvane
