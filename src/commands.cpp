/*
 * Implements the commands the front end invokes, together with helpers for the device id, the
 * protocol version and the second-instance hand-over. Every handler takes the shared CommandDeps,
 * the app, the JSON arguments and a reply. make_command_table wraps each entry of kCommands in a
 * closure that holds its own copy of the deps. The heartbeat handlers write to the HeartbeatState
 * that deps points to. get_zip_update and save_export read their arguments on the calling thread
 * and post the slow work to the app's async runtime, where the reply is later made.
 */
#include "commands.hpp"

#include <asio/post.hpp>
#include <charconv>

#include "export_file.hpp"
#include "support/log.hpp"
#include "support/log_text.hpp"
#include "support/sha256.hpp"

namespace talvane {

using shell::Json;

// An error from the installation identifier is passed on unchanged; only a present id is hashed.
Result<std::string> device_id(const System& system) {
  Result<std::string> id = system.installation_id();
  if (!id) return id;
  return sha256_hex(*id);
}

// One leading '+' is dropped before parsing; a second one is refused. Examples: "2.0.0" gives 2,
// "+3.1" gives 3, "-1.0" gives -1, while "2a.0", "", "++2" and values beyond 64 bits give nothing
// because of a parse error or leftover text.
std::optional<std::int64_t> parse_protocol_version(std::string_view version) {
  std::string_view major = version.substr(0, version.find('.'));
  if (!major.empty() && major.front() == '+') major.remove_prefix(1);
  if (major.empty() || major.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(major.data(), major.data() + major.size(), value);
  if (error != std::errc() || end != major.data() + major.size()) return std::nullopt;
  return value;
}

// With product "talvane", arguments a and b, and cwd "/w", this gives "talvane, [" then each
// argument as quoted_text with ", " between them, then "], /w".
std::string second_instance_log_line(const std::string& product,
                                     const std::vector<std::string>& args, const std::string& cwd) {
  std::string list = "[";
  for (size_t i = 0; i < args.size(); ++i) list += (i ? ", " : "") + quoted_text(args[i]);
  return product + ", " + list + "], " + cwd;
}

Json single_instance_payload(const std::vector<std::string>& args, const std::string& cwd) {
  return {{"args", args}, {"cwd", cwd}};
}

namespace {

void get_hwid(const CommandDeps& deps, shell::App&, const Json&, shell::Reply reply) {
  Result<std::string> id = deps.device_id();
  if (!id) return reply(Error{id.error});
  reply(*id);
}

void heartbeat(const CommandDeps& deps, shell::App&, const Json&, shell::Reply reply) {
  deps.heartbeat->last_heartbeat.exchange(deps.now());
  reply(true);
}

void get_is_dev(const CommandDeps& deps, shell::App&, const Json&, shell::Reply reply) {
  reply(deps.is_dev);
}

void get_protocol_version(const CommandDeps& deps, shell::App&, const Json&, shell::Reply reply) {
  reply(deps.protocol_version);
}

// Arguments are checked in order, active and then reason, and only the first bad one is named in
// the reply.
void set_heartbeat_check_active(const CommandDeps& deps, shell::App&, const Json& args,
                                shell::Reply reply) {
  const std::string command = "set_heartbeat_check_active";
  Result<bool> active = shell::arg_bool(args, "active", command);
  if (!active) return reply(Error{active.error});
  Result<std::string> reason = shell::arg_string(args, "reason", command);
  if (!reason) return reply(Error{reason.error});

  // The time first: a watchdog check in between must not find the check on
  // with a heartbeat from before it was off.
  if (*active) deps.heartbeat->last_heartbeat.exchange(deps.now());
  deps.heartbeat->check_active.exchange(*active);
  log_line(std::string("[HEARTBEAT] Heartbeat check ") + (*active ? "activated" : "deactivated") +
           " by UI. Reason: " + loggable_text(*reason, kLoggedReasonLength));
  reply(Json(nullptr));
}

// Installs in the background; the page hears of the outcome twice, as the
// answer and as the event every window gets.
void get_zip_update(const CommandDeps& deps, shell::App& app, const Json& args,
                    shell::Reply reply) {
  const std::string command = "get_zip_update";
  Result<std::string> url = shell::arg_string(args, "url", command);
  if (!url) return reply(Error{url.error});
  Result<std::string> sha256 = shell::arg_string(args, "sha256", command);
  if (!sha256) return reply(Error{sha256.error});

  // Deps, url and sha256 are copied into the task, the app is captured by reference, and the event
  // goes to every window before the reply is made.
  asio::post(app.async_runtime(),
             [deps, &app, url = *url, sha256 = *sha256, reply = std::move(reply)] {
               bool installed = deps.install_package(url, sha256);
               app.emit("update:completed", installed);
               reply(installed);
             });
}

// The background half of save_export: the write, its log line and the answer.
void write_export(const std::filesystem::path& folder, const std::string& name,
                  const std::string& content, const shell::Reply& reply) {
  const std::string command = "save_export";
  Result<std::filesystem::path, ExportError> saved = save_export_file(folder, name, content);
  if (saved) {
    log_line("[EXPORT] Saved " + std::to_string(content.size()) + " bytes to " +
             escape_control_characters(saved->string()));
    return reply(saved->string());
  }
  // Bad names and oversized content are answered as errors against the named argument; any other
  // failure is logged and answered as a plain save error.
  if (saved.code == ExportError::invalid_name)
    return reply(Error{shell::arg_error("name", command, saved.error)});
  if (saved.code == ExportError::too_large)
    return reply(Error{shell::arg_error("content", command, saved.error)});
  log_line("[EXPORT] Cannot save: " + escape_control_characters(saved.error));
  reply(Error{"cannot save the export: " + saved.error});
}

// Only the host's own top frame reaches the bridge, so only it can save a
// file; WebKit's own downloads are all refused. The write runs in the
// background so that a large file on a slow card does not stall the window.
void save_export(const CommandDeps& deps, shell::App& app, const Json& args, shell::Reply reply) {
  const std::string command = "save_export";
  Result<std::string> name = shell::arg_string(args, "name", command);
  if (!name) return reply(Error{name.error});
  Result<std::string> content = shell::arg_string(args, "content", command);
  if (!content) return reply(Error{content.error});
  // Without a download folder the command is refused on the calling thread and nothing is posted.
  if (!deps.download_dir) {
    log_line("[EXPORT] Cannot save: " + deps.download_dir.error);
    return reply(Error{"cannot save the export: " + deps.download_dir.error});
  }
  asio::post(app.async_runtime(),
             [folder = *deps.download_dir, name = std::move(*name), content = std::move(*content),
              reply = std::move(reply)] { write_export(folder, name, content, reply); });
}

using Handler = void (*)(const CommandDeps& deps, shell::App& app, const Json& args,
                         shell::Reply reply);

// Maps each name the front end invokes to its handler; make_command_table adds them in this order.
constexpr std::pair<const char*, Handler> kCommands[] = {
    {"get_hwid", get_hwid},
    {"heartbeat", heartbeat},
    {"get_is_dev", get_is_dev},
    {"get_protocol_version", get_protocol_version},
    {"set_heartbeat_check_active", set_heartbeat_check_active},
    {"get_zip_update", get_zip_update},
    {"save_export", save_export},
};

}  // namespace

// Every closure holds a full copy of deps, std::function members included, so the table does not
// depend on the argument outliving it.
shell::CommandTable make_command_table(CommandDeps deps) {
  shell::CommandTable table;
  for (const auto& command : kCommands) {
    Handler handler = command.second;
    table.emplace_back(command.first,
                       [deps, handler](shell::App& app, const Json& args, shell::Reply reply) {
                         handler(deps, app, args, std::move(reply));
                       });
  }
  return table;
}

}  // namespace talvane
