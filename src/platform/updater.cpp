#include "platform/updater.hpp"

#include "support/semver.hpp"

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
  request.max_body_bytes = updater.limits.max_answer_bytes;
  // No limit on the whole request, only the client's stall limit.
  request.total_timeout = std::chrono::milliseconds(0);
  request.ca_file = updater.ca_file;
  return request;
}

}  // namespace

Result<Updater> make_updater(const UpdaterPlugin& plugin, std::string app_version,
                             std::vector<std::string> args, std::optional<std::string> ca_file,
                             UpdaterLimits limits) {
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
#ifndef _WIN32
  // Known now: once the file is replaced, /proc/self/exe names a deleted file.
  Result<std::filesystem::path> executable = running_executable();
  if (!executable) return Error{executable.error};
  updater.executable = std::move(*executable);
#endif
  return updater;
}

Result<std::optional<ClientRelease>> updater_check(const Updater& updater) {
  const UpdateTarget target = this_build_target(updater.app_version);
  const std::string url = expand_update_endpoint(updater.config.endpoints.front(), target);
  Result<HttpResponse> response = http_send(get(updater, url, "application/json"));
  if (!response) return Error{response.error};
  if (response->status == 204) return std::nullopt;
  if (!is_success(response->status))
    return Error{"the update server answered " + std::to_string(response->status) + " for " + url};
  Result<ClientRelease> release = parse_client_release(response->body, platform_key(target));
  if (!release) return Error{"the update server's answer is unusable: " + release.error};

  Result<SemVer> offered = parse_semver(release->version);
  if (!offered)
    return Error{"the offered version \"" + release->version +
                 "\" is not a semantic version: " + offered.error};
  Result<SemVer> running = parse_semver(updater.app_version);
  if (compare_semver(*offered, *running) <= 0) return std::nullopt;
  return std::move(*release);
}

#ifndef _WIN32

Result<InstallTemporary> updater_download(const Updater& updater, const ClientRelease& release,
                                          const DownloadProgress& on_chunk,
                                          const std::function<void()>& on_finish) {
  // A build is code: never over plain HTTP to another machine, keys or not.
  if (!is_secure_or_loopback(release.url))
    return Error{"the build's URL uses plain HTTP to a non-loopback address; refused"};
  // The place is checked before anything is downloaded.
  Result<InstallTemporary> file = create_install_temporary(updater.executable);
  if (!file) return file;

  HttpRequest request = get(updater, release.url, "application/octet-stream");
  request.max_body_bytes = updater.limits.max_build_bytes;
  request.keep_body = false;
  std::optional<std::string> write_error;
  request.on_chunk = [&](const HttpChunk& chunk) {
    if (write_error) return;
    if (Status written = write_install_temporary(*file, chunk.data); !written) {
      write_error = written.error;
      return;
    }
    if (on_chunk) on_chunk(chunk.total_received, chunk.content_length);
  };
  request.cancel = [&] { return write_error.has_value(); };
  Result<HttpResponse> response = http_send(request);
  if (write_error) return Error{*write_error};
  if (!response) return Error{response.error};
  if (!is_success(response->status))
    return Error{"the download server answered " + std::to_string(response->status) + " for " +
                 release.url};
  if (on_finish) on_finish();
  return file;
}

Status updater_verify(const Updater& updater, const ClientRelease& release,
                      const InstallTemporary& build) {
  Result<MinisignSignature> signature = parse_minisign_signature_base64(release.signature);
  if (!signature) return Error{"the signature does not verify: " + signature.error};
  MinisignStatus verified = minisign_verify_file(updater.public_key, *signature, build.path());
  if (!verified) return Error{"the signature does not verify: " + verified.error};
  // Only now is the comment known to be the publisher's.
  return check_build_comment(signature->trusted_comment, release.version,
                             platform_key(this_build_target(updater.app_version)));
}

Status updater_probe(const Updater& updater, const ClientRelease& release,
                     InstallTemporary& build) {
  if (Status sealed = seal_install_temporary(build); !sealed) return sealed;
  Result<ProgramOutput> ran =
      run_program(build.path(), {build.path().string(), "--version"}, environment_without_session(),
                  updater.limits.version_probe, 1024);
  if (!ran) return Error{"the new program's --version: " + ran.error};
  if (ran->exit_code != 0)
    return Error{"the new program's --version ended with " +
                 (ran->exit_code < 0 ? std::string("a signal")
                                     : "exit code " + std::to_string(ran->exit_code))};
  Result<std::string> version = parse_version_line(ran->out);
  if (!version) return Error{version.error};
  if (*version != release.version)
    return Error{"the new program reports version " + *version + ", but " + release.version +
                 " was offered"};
  return {};
}

Status updater_install(const Updater& updater, InstallTemporary& build) {
  return put_in_place(build, updater.executable);
}

Status updater_restart(const Updater& updater) {
  return restart_process(updater.executable, updater.args);
}

#endif

}  // namespace talvane::shell
