/*
 * Keeps the host's history of installed versions across starts. Reading turns any problem into an
 * empty state with a warning. Writing goes through a temporary file that is renamed over the
 * target. remember_installed appends and trims, and install_refusal checks an offered version
 * against the running one and against that history.
 */
#include "update_state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "support/semver.hpp"

namespace talvane {
namespace fs = std::filesystem;

LoadedUpdateState read_update_state(const fs::path& file) {
  LoadedUpdateState loaded;
  std::error_code ec;
  if (!fs::exists(file, ec)) return loaded;
  // Every failure from here on discards versions already collected, so one bad entry empties the
  // whole list.
  auto corrupt = [&](const std::string& why) {
    loaded.state = {};
    loaded.warning = "the update state " + file.string() + " " + why + "; it is read as empty";
    return loaded;
  };
  std::ifstream in(file, std::ios::binary);
  if (!in) return corrupt("cannot be read");
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  // Without exceptions, malformed text parses to a discarded value, which is not an object, so it
  // fails the next check.
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return corrupt("is not a JSON object");
  const auto installed = json.find("installed");
  // An object without an installed key is an empty state and gives no warning.
  if (installed == json.end()) return loaded;
  if (!installed->is_array()) return corrupt("has no list of installed versions");
  for (const nlohmann::json& version : *installed) {
    if (!version.is_string() || !parse_semver(version.get<std::string>()))
      return corrupt("lists something that is not a version");
    loaded.state.installed.push_back(version.get<std::string>());
  }
  return loaded;
}

Status write_update_state(const fs::path& file, const UpdateState& state) {
  const std::string text = nlohmann::json{{"installed", state.installed}}.dump(2) + "\n";
  std::string name = file.string() + ".tmp-XXXXXX";
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return Error{"cannot write " + file.string() + ": " + std::strerror(errno)};
  std::string_view rest = text;
  bool ok = true;
  while (ok && !rest.empty()) {
    const ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    ok = written > 0;
    if (ok) rest.remove_prefix(static_cast<size_t>(written));
  }
  ok = ok && ::fsync(fd) == 0;
  // errno is captured here because close, just below, may overwrite it.
  const std::string error = ok ? "" : std::strerror(errno);
  // close comes first so the descriptor is released even after a failed write.
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(name.c_str(), file.c_str()) == 0) return {};
  const std::string why = error.empty() ? std::strerror(errno) : error;
  std::error_code ignored;
  fs::remove(name, ignored);
  return Error{"cannot write " + file.string() + ": " + why};
}

void remember_installed(UpdateState& state, const std::string& version) {
  state.installed.push_back(version);
  // With the limit of 32, the 33rd push leaves 33 entries and the erase drops the single oldest
  // one.
  if (state.installed.size() > kRememberedVersions)
    state.installed.erase(state.installed.begin(),
                          state.installed.end() - static_cast<std::ptrdiff_t>(kRememberedVersions));
}

std::optional<std::string> install_refusal(std::string_view offered, std::string_view running,
                                           const UpdateState& state) {
  Result<SemVer> offered_version = parse_semver(offered);
  if (!offered_version) return "the offered version is not a semantic version";
  Result<SemVer> running_version = parse_semver(running);
  if (!running_version) return "the running version is not a semantic version";
  if (compare_semver(*offered_version, *running_version) <= 0)
    return "version " + std::string(offered) + " is not newer than the running " +
           std::string(running);
  // Matching uses compare_semver, not text, and entries that fail to parse are skipped. Example:
  // running 1.2.0 with 1.3.0 offered and 1.3.0 already in the history gives the installed-before
  // refusal.
  for (const std::string& done : state.installed) {
    Result<SemVer> installed = parse_semver(done);
    if (installed && compare_semver(*installed, *offered_version) == 0)
      return "version " + std::string(offered) +
             " was installed before, yet this program reports " + std::string(running) +
             "; it is not installed again";
  }
  return std::nullopt;
}

}  // namespace talvane
