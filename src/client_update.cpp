#include "client_update.hpp"

#include <algorithm>
#include <cctype>

#include "platform/crash_report.hpp"
#include "platform/self_install_linux.hpp"
#include "platform/process.hpp"
#include "platform/updater_linux.hpp"
#include "update_state.hpp"
#include "support/log.hpp"

namespace talvane {
namespace {

constexpr char kPrefix[] = "[UPDATE - CLIENT] ";

char lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Reports a failed step: the whole chain to the crash-report service, one line
// without the server's host name to standard error.
void report_failure(const std::string& step, const std::string& cause, const Settings& settings) {
  crash_capture_error({{"ClientUpdateError", "client update failed"},
                       {"ClientUpdateError", "the " + step + " failed"},
                       {"", cause}});
  log_error_line(std::string(kPrefix) + "Update check failed: " +
                 redact_host(step + ": " + cause, url_host_name(settings.server_url)));
}

}  // namespace

std::string url_host_name(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.starts_with("[")) {
    const size_t close = rest.find(']');
    return close == std::string_view::npos ? std::string() : std::string(rest.substr(1, close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

std::string redact_host(std::string_view text, std::string_view host) {
  if (host.empty()) return std::string(text);
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const bool match =
        text.size() - i >= host.size() &&
        std::equal(host.begin(), host.end(), text.begin() + static_cast<std::ptrdiff_t>(i),
                   [](char a, char b) { return lower(a) == lower(b); });
    if (match) {
      out += "workerUrl";
      i += host.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string download_progress_line(std::uint64_t total,
                                   std::optional<std::uint64_t> content_length) {
  return std::string(kPrefix) + "Downloaded " + std::to_string(total) + " from " +
         (content_length ? "Some(" + std::to_string(*content_length) + ")" : "None") + ".";
}

namespace {

// The step of the update that failed, as the report names it.
enum class Step { none, arguments, setup, check, download, signature, version, install, restart };
using StepStatus = BasicStatus<Step>;

std::string step_name(Step step) {
  switch (step) {
    case Step::none:
      break;
    case Step::arguments:
      return "process arguments";
    case Step::setup:
      return "updater set-up";
    case Step::check:
      return "check";
    case Step::download:
      return "download";
    case Step::signature:
      return "signature check";
    case Step::version:
      return "version check";
    case Step::install:
      return "install";
    case Step::restart:
      return "restart";
  }
  return "update";
}

// What a killed install left beside the program goes at every start, updater or not.
void clean_up_previous_install() {
  reap_children_of_previous_program();
  if (Result<std::filesystem::path> executable = running_executable(); executable)
    remove_stale_install_temporaries(*executable);
}

// The updater from the settings; a malformed key is found here, before any request.
Result<shell::Updater, Step> client_updater(const shell::Context& context,
                                            const ClientUpdateDeps& deps) {
  Result<std::vector<std::string>> args = process_arguments();
  if (!args) return Error{Step::arguments, args.error};
  std::optional<std::string> ca_file;
  if (!deps.settings.ca_file.empty()) ca_file = deps.settings.ca_file;
  shell::UpdaterPlugin plugin{context.updater, deps.headers, deps.credentials,
                              deps.settings.server_url};
  shell::UpdaterLimits limits;
  limits.max_answer_bytes = deps.settings.max_download_bytes;
  limits.max_build_bytes = deps.settings.max_build_bytes;
  limits.version_probe = deps.version_probe;
  Result<shell::Updater> updater =
      shell::make_updater(plugin, context.version, *args, ca_file, limits);
  if (!updater) return Error{Step::setup, updater.error};
  return std::move(*updater);
}

// Download, signature, version, install: a build that fails a step is neither
// run nor put in place.
StepStatus install_build(const shell::Updater& updater, const shell::ClientRelease& offered) {
  Result<InstallTemporary> build = shell::updater_download(
      updater, offered,
      [](std::uint64_t total, std::optional<std::uint64_t> length) {
        log_line(download_progress_line(total, length));
      },
      [] { log_line(std::string(kPrefix) + "Download finished."); });
  if (!build) return Error{Step::download, build.error};
  // Nothing runs or is installed unless the signature and its comment check out.
  if (Status verified = shell::updater_verify(updater, offered, *build); !verified)
    return Error{Step::signature, verified.error};
  // A build that would not become the offered version is never put in place.
  if (Status probed = shell::updater_probe(updater, offered, *build); !probed)
    return Error{Step::version, probed.error};
  if (Status installed = shell::updater_install(updater, *build); !installed)
    return Error{Step::install, installed.error};
  return {};
}

// Success when there is nothing newer; after an install it returns only when
// the restart failed.
StepStatus update_client(const shell::Context& context, const ClientUpdateDeps& deps) {
  Result<shell::Updater, Step> updater = client_updater(context, deps);
  if (!updater) return Error{updater.code, updater.error};
  Result<std::optional<shell::ClientRelease>> release = shell::updater_check(*updater);
  if (!release) return Error{Step::check, release.error};
  if (!*release) {
    log_line(std::string(kPrefix) + "No updates available.");
    return {};
  }
  const shell::ClientRelease& offered = **release;

  LoadedUpdateState state = read_update_state(deps.state_file);
  if (state.warning) log_error_line(std::string(kPrefix) + *state.warning);
  if (auto refusal = install_refusal(offered.version, updater->app_version, state.state))
    return Error{Step::check, *refusal};
  if (StepStatus installed = install_build(*updater, offered); !installed) return installed;

  // Remembered before the restart: should the new program still not be newer, it is not
  // installed again.
  remember_installed(state.state, offered.version);
  if (Status written = write_update_state(deps.state_file, state.state); !written)
    return Error{Step::install, written.error + "; the new build runs from the next start"};

  log_line(std::string(kPrefix) + "Update installed, restarting application...");
  return Error{Step::restart, shell::updater_restart(*updater).error};
}

}  // namespace

void check_for_client_update(shell::App& app, const ClientUpdateDeps& deps) {
  clean_up_previous_install();
  const shell::UpdaterConfig& config = app.context().updater;
  if (config.endpoints.empty() || config.pubkey.empty()) {
    // A deployment without updater settings keeps its build; nothing to report.
    log_line(std::string(kPrefix) +
             "No update endpoint or public key is configured; the check is skipped.");
    return;
  }
  if (StepStatus updated = update_client(app.context(), deps); !updated)
    report_failure(step_name(updated.code), updated.error, deps.settings);
}

}  // namespace talvane
