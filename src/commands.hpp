#pragma once
// The host commands that the front end invokes, and the device id.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "heartbeat.hpp"
#include "platform/shell.hpp"
#include "platform/system.hpp"

namespace talvane {

// SHA-256 of the installation identifier, 64 lower-case hex digits.
Result<std::string> device_id(const System& system);

// The major number of a version text ("2.0.0" gives 2), or nothing when the
// first piece is not a signed 64-bit decimal integer.
std::optional<std::int64_t> parse_protocol_version(std::string_view version);

// How much of a page's reason text goes into the log line; it is escaped too, so a page
// cannot end the line and write one of its own.
inline constexpr std::size_t kLoggedReasonLength = 500;

struct CommandDeps {
  HeartbeatState* heartbeat = nullptr;
  std::int64_t protocol_version = 0;
  bool is_dev = false;
  std::function<Result<std::string>()> device_id;
  // Install the interface package the page asks for (only when it is the published one);
  // true when installed.
  std::function<bool(const std::string& url, const std::string& sha256)> install_package;
  std::function<std::int64_t()> now = unix_now;
  // Where save_export writes; a failure names why there is no such folder.
  Result<std::filesystem::path> download_dir = Error{"no download folder"};
};

shell::CommandTable make_command_table(CommandDeps deps);

// The second-instance hand-over: its log line and the `single-instance` payload.
std::string second_instance_log_line(const std::string& product,
                                     const std::vector<std::string>& args, const std::string& cwd);
shell::Json single_instance_payload(const std::vector<std::string>& args, const std::string& cwd);

}  // namespace talvane
