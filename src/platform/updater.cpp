#include "platform/updater.hpp"

#include "support/minisign.hpp"
#include "support/semver.hpp"

#ifdef _WIN32
#include "platform/self_install_windows.hpp"
#else
#include "platform/self_install_linux.hpp"
#endif

namespace talvane::shell {
namespace {

bool is_success(long status) {
  return status >= 200 && status <= 299;
}

HttpRequest get(const Updater& updater, std::string url, const char* accept) {
  HttpRequest request;
  request.url = std::move(url);
  request.headers = updater.headers;
  request.headers.push_back({"Accept", accept});
  request.credentials = updater.credentials;
  request.credentials_origin = updater.credentials_origin;
  request.max_body_bytes = updater.max_body_bytes;
  // No limit on the whole request, only the client's stall limit.
  request.total_timeout = std::chrono::milliseconds(0);
  request.ca_file = updater.ca_file;
  return request;
}

}  // namespace

Result<Updater> make_updater(const UpdaterPlugin& plugin, std::string app_version,
                             std::vector<std::string> args, std::optional<std::string> ca_file,
                             std::uint64_t max_body_bytes) {
  using Out = Result<Updater>;
  if (plugin.config.endpoints.empty() || plugin.config.endpoints.front().empty())
    return Out::failure("no update endpoint is configured");
  if (plugin.config.pubkey.empty()) return Out::failure("no updater public key is configured");
  if (Result<SemVer> version = parse_semver(app_version); !version)
    return Out::failure("the application version \"" + app_version +
                        "\" is not a semantic version: " + version.error);
  Updater updater;
  updater.config = plugin.config;
  for (const auto& [name, value] : plugin.headers) updater.headers.push_back({name, value});
  for (const auto& [name, value] : plugin.credentials) updater.credentials.push_back({name, value});
  for (const auto* list : {&updater.headers, &updater.credentials}) {
    for (const HttpHeader& header : *list) {
      if (Status checked = check_http_header(header); !checked) return Out::failure(checked.error);
    }
  }
  updater.credentials_origin = plugin.credentials_origin;
  updater.max_body_bytes = max_body_bytes;
  updater.app_version = std::move(app_version);
  updater.args = std::move(args);
  updater.ca_file = std::move(ca_file);
#ifndef _WIN32
  // Known now: once the file is replaced, /proc/self/exe names a deleted file.
  Result<std::filesystem::path> executable = running_executable();
  if (!executable) return Out::failure(executable.error);
  updater.executable = std::move(*executable);
  remove_stale_install_temporaries(updater.executable);
#endif
  return Out::success(std::move(updater));
}

Result<std::optional<ClientRelease>> updater_check(const Updater& updater) {
  using Out = Result<std::optional<ClientRelease>>;
  const UpdateTarget target = this_build_target(updater.app_version);
  const std::string url = expand_update_endpoint(updater.config.endpoints.front(), target);
  Result<HttpResponse> response = http_send(get(updater, url, "application/json"));
  if (!response) return Out::failure(response.error);
  if (response->status == 204) return Out::success(std::nullopt);
  if (!is_success(response->status))
    return Out::failure("the update server answered " + std::to_string(response->status) + " for " +
                        url);
  Result<ClientRelease> release = parse_client_release(response->body, platform_key(target));
  if (!release) return Out::failure("the update server's answer is unusable: " + release.error);

  Result<SemVer> offered = parse_semver(release->version);
  if (!offered)
    return Out::failure("the offered version \"" + release->version +
                        "\" is not a semantic version: " + offered.error);
  Result<SemVer> running = parse_semver(updater.app_version);
  if (compare_semver(*offered, *running) <= 0) return Out::success(std::nullopt);
  return Out::success(std::move(*release));
}

Result<std::string> updater_download(const Updater& updater, const ClientRelease& release,
                                     const DownloadProgress& on_chunk,
                                     const std::function<void()>& on_finish) {
  HttpRequest request = get(updater, release.url, "application/octet-stream");
  request.on_chunk = [&](const HttpChunk& chunk) {
    if (on_chunk) on_chunk(chunk.total_received, chunk.content_length);
  };
  Result<HttpResponse> response = http_send(request);
  if (!response) return Result<std::string>::failure(response.error);
  if (!is_success(response->status))
    return Result<std::string>::failure("the download server answered " +
                                        std::to_string(response->status) + " for " + release.url);
  if (on_finish) on_finish();
  return Result<std::string>::success(std::move(response->body));
}

Status updater_verify(const Updater& updater, const ClientRelease& release,
                      std::string_view bytes) {
  MinisignVerdict verdict = minisign_verify_base64(updater.config.pubkey, release.signature, bytes);
  if (!verdict) return Status::failure("the signature does not verify: " + verdict.message);
  return Status::success();
}

Status updater_install(const Updater& updater, std::string_view bytes) {
#ifdef _WIN32
  return install_windows_update(bytes, updater.config.windows_install_mode, updater.args);
#else
  return replace_executable(updater.executable, bytes);
#endif
}

Status updater_restart(const Updater& updater) {
#ifdef _WIN32
  return Status::failure("the installer restarts the application on Windows");
#else
  return restart_process(updater.executable, updater.args);
#endif
}

}  // namespace talvane::shell
