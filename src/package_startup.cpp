/*
 * Decides whether the stored interface package can be used and, when it cannot, fetches the one
 * the management server publishes. prepare_interface_package drives start-up: it makes the folder,
 * clears stale temporaries, runs manifest_check on an existing package and falls back to
 * query_published_package. published_package is the single query of the server.
 * query_published_package and install_requested_package both build on it and hand the chosen url
 * and digest to install_package. Failures are logged, and tamper-like ones also go to the crash
 * report when a report function is set.
 */
#include "package_startup.hpp"

#include <cctype>
#include <optional>

#include <nlohmann/json.hpp>

#include "app_config.hpp"
#include "support/log.hpp"
#include "support/log_text.hpp"
#include "support/percent_decode.hpp"
#include "support/zip_reader.hpp"

namespace talvane {
namespace fs = std::filesystem;
namespace {

// Shared exit for refused packages. It sends `report` to the crash report only when both it and
// services.report exist, logs `line` when given, and always yields false so callers can return it
// directly.
bool refuse(const PackageServices& services, const char* report, const char* line) {
  if (report && services.report) services.report(report);
  if (line) log_line(line);
  return false;
}

// An unreadable archive and an empty archive both use this pair, so they look the same in reports.
constexpr char kCorruptedReport[] = "[ANTITAMPER] Interface Package Corrupted";
constexpr char kCorruptedLine[] =
    "[ANTITAMPER] Interface package is corrupted or has been tampered with.";

}  // namespace

bool manifest_check(std::int64_t protocol_version, const PackageStore& store,
                    const PackageServices& services) {
  const fs::path path = store.package();
  std::error_code ec;
  // A missing package is a normal first start, so it is logged but not reported as tampering.
  if (!fs::exists(path, ec)) {
    log_line("[ZIPDIST] No update file found on the system.");
    return false;
  }

  // A file that is no readable archive at all counts as corrupted.
  Result<ZipArchive> archive = zip_open(path);
  if (!archive) {
    log_line("[ZIPDIST] The interface package cannot be read: " + archive.error);
    return refuse(services, kCorruptedReport, kCorruptedLine);
  }
  // An archive with no entries at all is treated as corrupted rather than as merely missing a
  // manifest.
  if (archive->entry_count() == 0) return refuse(services, kCorruptedReport, kCorruptedLine);

  if (!archive->lookup("manifest.json")) {
    return refuse(services, "[ANTITAMPER] Missing Manifest JSON",
                  "[ZIPDIST] manifest.json does not exist in the interface package.");
  }
  EntryBytes manifest = archive->read_entry("manifest.json");
  // The entry is present but cannot be read, so the detail goes to the log while the report
  // carries only the fixed text.
  if (!manifest) {
    log_line("[ZIPDIST] manifest.json cannot be read from the interface package: " +
             manifest.error);
    return refuse(services, "[ANTITAMPER] Invalid Manifest JSON", nullptr);
  }

  // The parser also refuses text that is not valid UTF-8.
  nlohmann::json json = nlohmann::json::parse(*manifest, nullptr, false);
  // parse with exceptions turned off returns a discarded value on bad input, and a document that
  // is just null is refused the same way.
  if (json.is_discarded() || json.is_null()) {
    return refuse(services, "[ANTITAMPER] Invalid Manifest JSON",
                  "[ZIPDIST] manifest.json is not valid JSON in the interface package.");
  }

  // From here on, a manifest that is valid JSON but has no min_protocol object with a crab field
  // is unusable, without being reported as tampering.
  if (!json.is_object()) return false;
  auto min_protocol = json.find("min_protocol");
  if (min_protocol == json.end() || !min_protocol->is_object()) return false;
  auto crab = min_protocol->find("crab");
  if (crab == min_protocol->end()) return false;
  // Only a JSON integer within the signed 64-bit range counts; 2.0 and 2e0 do not.
  std::int64_t value = 0;
  // The parser stores non-negative integers as unsigned, and is_number_integer is true for those
  // too. So this branch takes only negatives: -1 lands here, and 3 takes the next branch.
  if (crab->is_number_integer() && !crab->is_number_unsigned()) {
    value = crab->get<std::int64_t>();
  } else if (crab->is_number_unsigned() &&
             crab->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    // For example, 18446744073709551615 fits in uint64 but exceeds INT64_MAX, so it falls to the
    // refusal below instead of wrapping to -1.
    value = static_cast<std::int64_t>(crab->get<std::uint64_t>());
  } else {
    return false;
  }

  // Only exact equality passes; an older or a newer package both send start-up on to fetch the
  // published one.
  if (value == protocol_version) {
    log_line("[ZIPDIST] Current protocol version is compatible with the interface package.");
    return true;
  }
  log_line("[ZIPDIST] Protocol version does not match.");
  return false;
}

Result<PublishedPackage, PublishedError> published_package(const Settings& settings,
                                                           const PackageServices& services) {
  // This is checked first so that no request is ever built against an empty base URL.
  if (settings.server_url.empty()) {
    return Error{PublishedError::no_server,
                 "No management server is configured (TALVANE_SERVER_URL); the "
                 "published package cannot be fetched."};
  }
  HttpRequest request = management_request(settings.server_url + "/updates/spa", settings);
  // This uses the server key, not the package key that install_package sends with the download.
  request.credentials = {{"Authorization", settings.server_key}};
  Result<HttpResponse> response = services.send(request);
  // Any error from the send comes back as unreachable, carrying the client's message.
  if (!response) return Error{PublishedError::unreachable, response.error};

  nlohmann::json json = nlohmann::json::parse(response->body, nullptr, false);
  // A body that is not JSON parses to a discarded value, which is not an object, so it also lands
  // here as none_published.
  if (!json.is_object() || !json.contains("stable") || !json["stable"].is_object()) {
    return Error{PublishedError::none_published,
                 "No update file was issued by the management server on the stable branch."};
  }
  const nlohmann::json& stable = json["stable"];
  // Both fields must be strings, so a numeric sha256 or a null url counts as incomplete.
  if (!stable.contains("url") || !stable["url"].is_string() || !stable.contains("sha256") ||
      !stable["sha256"].is_string()) {
    return Error{PublishedError::incomplete,
                 "The stable release names no url or sha256; nothing to install."};
  }
  return PublishedPackage{stable["url"].get<std::string>(), stable["sha256"].get<std::string>()};
}

void query_published_package(const PackageStore& store, const Settings& settings,
                             const PackageServices& services) {
  Result<PublishedPackage, PublishedError> published = published_package(settings, services);
  if (!published) {
    // Only an unreachable server is shown to the user; a missing configuration or an empty answer
    // is only logged.
    switch (published.code) {
      case PublishedError::no_server:
        log_line("[UPDATE - SPA] " + published.error);
        return;
      case PublishedError::unreachable:
        log_line("[UPDATE - SPA] An error occured, please report this to the developer: " +
                 published.error);
        services.message_box(
            {kUpdateFailureTitle, "Error: " + published.error, MessageIcon::information});
        return;
      case PublishedError::none_published:
      case PublishedError::incomplete:
        log_line("[UPDATE - SPA] Got a response from the update endpoint.");
        log_line("[UPDATE - SPA] " + published.error);
        return;
    }
  }
  log_line("[UPDATE - SPA] Got a response from the update endpoint.");

  // install_package logs the cause itself. This box is added on every failure, including a digest
  // mismatch that install_package puts only in the log.
  if (install_package(published->url, published->sha256, store, settings, services)) {
    log_line("[UPDATE - SPA] Update successful.");
  } else {
    services.message_box({kUpdateFailureTitle, "There was a problem updating the application",
                          MessageIcon::information});
  }
}

namespace {

// Lower-cases byte by byte in ASCII; the unsigned char cast keeps std::tolower defined for bytes
// above 127.
std::string lower_case(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Why the page's request is not the published package; nothing when it is.
std::optional<std::string> refusal(const std::string& url, const std::string& sha256,
                                   const Result<PublishedPackage, PublishedError>& published) {
  // Each server-side failure gets a short reason. The unreachable reason carries the client's
  // error, made valid UTF-8 with control characters escaped, because it goes into a log line and a
  // report.
  if (!published) {
    switch (published.code) {
      case PublishedError::no_server:
        return "no management server is configured";
      case PublishedError::unreachable:
        return "the management server could not be asked for the published package: " +
               escape_control_characters(replace_invalid_utf8(published.error));
      case PublishedError::none_published:
      case PublishedError::incomplete:
        return "the management server publishes no package";
    }
  }
  // The URL must match byte for byte, while the digest is compared case-insensitively: a page
  // sending ABC123 matches a published abc123.
  if (url != published->url) return "it is not the URL of the published package";
  if (lower_case(sha256) != lower_case(published->sha256))
    return "its SHA-256 is not that of the published package";
  return std::nullopt;
}

}  // namespace

bool install_requested_package(const std::string& url, const std::string& sha256,
                               const PackageStore& store, const Settings& settings,
                               const PackageServices& services) {
  // The server is asked afresh on each request, so the page can install only what is published at
  // that moment.
  Result<PublishedPackage, PublishedError> published = published_package(settings, services);
  if (std::optional<std::string> why = refusal(url, sha256, published)) {
    const std::string message = "[UPDATE - SPA] Refused to install the package at " +
                                loggable_text(url, kLoggedUrlLength) + ": " + *why;
    log_line(message);
    // Every refusal also goes to the crash report when one is set, with the URL limited to
    // kLoggedUrlLength characters.
    if (services.report) services.report(message);
    return false;
  }
  // Installs the server's url and digest rather than the page's strings; past the refusal check,
  // the two differ at most in the digest's letter case.
  return install_package(published->url, published->sha256, store, settings, services);
}

Status prepare_interface_package(std::int64_t protocol_version, const PackageStore& store,
                                 const Settings& settings, const PackageServices& services) {
  std::error_code ec;
  // Creates every missing parent as well; a folder that already exists is no error.
  fs::create_directories(store.dir, ec);
  if (ec) return Error{store.dir.string() + ": " + ec.message()};
  // Runs before any installation starts, as remove_stale_temporaries requires, so it cannot delete
  // a file that an install is still writing.
  remove_stale_temporaries(store);
  const fs::path path = store.package();

  log_line("[ZIPDIST] Initiating update check...");
  log_line("[ZIPDIST] Looking for interface file at: " + quoted_text(path.string()));
  if (fs::exists(path, ec)) {
    log_line("[ZIPDIST] Interface file already found, verifying protocol version compatibility...");
    // A usable stored package ends start-up here without contacting the server.
    if (manifest_check(protocol_version, store, services)) return {};
    log_line("[ZIPDIST] Protocol version does not match, getting the latest update...");
  }
  // Reached when the package is missing or failed the check. The outcome of the fetch does not
  // change the returned status, which fails only when the folder cannot be made.
  query_published_package(store, settings, services);
  return {};
}

}  // namespace talvane
