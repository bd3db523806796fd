/*
 * Carries a release from download to restart in steps run in order. updater_download streams the
 * build into an install temporary beside the executable. updater_verify checks the minisign
 * signature and then the signed comment. updater_probe seals the file and runs it with --version.
 * updater_install puts it in place of the executable recorded in the Updater, and updater_restart
 * starts that file with the saved args.
 */
#include "platform/updater_linux.hpp"

namespace talvane::shell {

Result<InstallTemporary> updater_download(const Updater& updater, const ClientRelease& release,
                                          const DownloadProgress& on_chunk,
                                          const std::function<void()>& on_finish) {
  // A build is code: never over plain HTTP to another machine, keys or not.
  if (!is_secure_or_loopback(release.url))
    return Error{"the build's URL uses plain HTTP to a non-loopback address; refused"};
  // The place is checked before anything is downloaded.
  Result<InstallTemporary> file = create_install_temporary(updater.executable);
  if (!file) return file;

  HttpRequest request = updater_request(updater, release.url, "application/octet-stream");
  // The build's own size limit replaces the answer limit that updater_request set. With keep_body
  // false, the response does not also keep the body in memory.
  request.max_body_bytes = updater.limits.max_build_bytes;
  request.keep_body = false;
  std::optional<std::string> write_error;
  // Chunks are written as they arrive. After the first write error, later chunks are ignored and
  // cancel asks the client to stop.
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
  // A write error takes precedence over http_send's result, since it is what stopped the transfer.
  if (write_error) return Error{*write_error};
  if (!response) return Error{response.error};
  if (!is_success_status(response->status))
    return Error{"the download server answered " + std::to_string(response->status) + " for " +
                 release.url};
  // on_finish runs only once a success status is known.
  if (on_finish) on_finish();
  return file;
}

Status updater_verify(const Updater& updater, const ClientRelease& release,
                      const InstallTemporary& build) {
  Result<MinisignSignature> signature = parse_minisign_signature_base64(release.signature);
  if (!signature) return Error{"the signature does not verify: " + signature.error};
  // The whole file on disk is verified, not the bytes as they streamed in.
  MinisignStatus verified = minisign_verify_file(updater.public_key, *signature, build.path());
  if (!verified) return Error{"the signature does not verify: " + verified.error};
  // Only now is the comment known to be the publisher's.
  return check_build_comment(signature->trusted_comment, release.version,
                             platform_key(this_build_target(updater.app_version)));
}

Status updater_probe(const Updater& updater, const ClientRelease& release,
                     InstallTemporary& build) {
  if (Status sealed = seal_install_temporary(build); !sealed) return sealed;
  // The new program runs without the session environment and within limits.version_probe. A
  // negative exit code is reported as a signal.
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
  // The printed version must equal the offered string exactly, just as the signed comment had to.
  if (*version != release.version)
    return Error{"the new program reports version " + *version + ", but " + release.version +
                 " was offered"};
  return {};
}

Status updater_install(const Updater& updater, InstallTemporary& build) {
  // The target is the executable path resolved in make_updater, not looked up again.
  return put_in_place(build, updater.executable);
}

Status updater_restart(const Updater& updater) {
  return restart_process(updater.executable, updater.args);
}

}  // namespace talvane::shell
