/*
 * Builds an Updater from the plugin configuration and asks the update endpoint whether a newer
 * release exists. make_updater checks the endpoint, key, version and headers up front, so
 * updater_check relies on them without rechecking. updater_request is where the updater's headers,
 * credentials, answer limit and CA file enter a request; the download step builds its request
 * through it too.
 */
#include "platform/updater.hpp"

#include "platform/process.hpp"
#include "support/semver.hpp"

namespace talvane::shell {
HttpRequest updater_request(const Updater& updater, std::string url, const char* accept) {
  HttpRequest request;
  request.url = std::move(url);
  request.headers = updater.headers;
  // Accept is appended after the configured headers.
  request.headers.push_back({"Accept", accept});
  request.credentials = updater.credentials;
  request.credentials_origin = updater.credentials_origin;
  request.max_body_bytes = updater.limits.max_answer_bytes;
  // No limit on the whole request, only the client's stall limit.
  request.total_timeout = std::chrono::milliseconds(0);
  request.ca_file = updater.ca_file;
  return request;
}

Result<Updater> make_updater(const UpdaterPlugin& plugin, std::string app_version,
                             std::vector<std::string> args, std::optional<std::string> ca_file,
                             UpdaterLimits limits) {
  // updater_check only ever uses the first endpoint, so an empty first entry counts as no
  // endpoint.
  if (plugin.config.endpoints.empty() || plugin.config.endpoints.front().empty())
    return Error{"no update endpoint is configured"};
  if (plugin.config.pubkey.empty()) return Error{"no updater public key is configured"};
  Result<MinisignPublicKey> key = parse_minisign_public_key_base64(plugin.config.pubkey);
  if (!key) return Error{"the updater public key is unusable: " + key.error};
  if (Result<SemVer> version = parse_semver(app_version); !version)
    return Error{"the application version \"" + app_version +
                 "\" is not a semantic version: " + version.error};
  Updater updater;
  updater.config = plugin.config;
  updater.public_key = *key;
  // Header maps become lists, and each header and credential passes check_http_header. The first
  // one refused fails the whole construction.
  for (const auto& [name, value] : plugin.headers) updater.headers.push_back({name, value});
  for (const auto& [name, value] : plugin.credentials) updater.credentials.push_back({name, value});
  for (const auto* list : {&updater.headers, &updater.credentials}) {
    for (const HttpHeader& header : *list) {
      if (Status checked = check_http_header(header); !checked) return Error{checked.error};
    }
  }
  updater.credentials_origin = plugin.credentials_origin;
  updater.limits = limits;
  updater.app_version = std::move(app_version);
  updater.args = std::move(args);
  updater.ca_file = std::move(ca_file);
  // Known now: once the file is replaced, its name may no longer lead to it.
  Result<std::filesystem::path> executable = running_executable();
  if (!executable) return Error{executable.error};
  updater.executable = std::move(*executable);
  return updater;
}

Result<std::optional<ClientRelease>> updater_check(const Updater& updater) {
  const UpdateTarget target = this_build_target(updater.app_version);
  const std::string url = expand_update_endpoint(updater.config.endpoints.front(), target);
  Result<HttpResponse> response = http_send(updater_request(updater, url, "application/json"));
  if (!response) return Error{response.error};
  // A 204 answer means nothing is offered; it is not an error.
  if (response->status == 204) return std::nullopt;
  if (!is_success_status(response->status))
    return Error{"the update server answered " + std::to_string(response->status) + " for " + url};
  // The platform key, e.g. "linux-x86_64", picks the entry under "platforms" when the answer has
  // one.
  Result<ClientRelease> release = parse_client_release(response->body, platform_key(target));
  if (!release) return Error{"the update server's answer is unusable: " + release.error};

  Result<SemVer> offered = parse_semver(release->version);
  if (!offered)
    return Error{"the offered version \"" + release->version +
                 "\" is not a semantic version: " + offered.error};
  Result<SemVer> running = parse_semver(updater.app_version);
  // running parsed when make_updater built this Updater. Running 1.2.0 against an offered 1.2.0
  // compares to 0 and gives nothing. Against 1.3.0 the result is positive and the release is
  // returned.
  if (compare_semver(*offered, *running) <= 0) return std::nullopt;
  return std::move(*release);
}

}  // namespace talvane::shell
