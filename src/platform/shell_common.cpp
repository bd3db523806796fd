// The backend-independent half of the shell: permissions, argument errors and
// the routing of bridge messages.
#include <algorithm>

#include "platform/shell.hpp"

namespace talvane::shell {

// A capability grants the operation only when it lists both the window label and the exact
// operation string. A window named in one capability and an operation allowed in another do not
// combine. With no capabilities, everything is refused.
bool is_allowed(const Context& context, const std::string& label, const std::string& operation) {
  for (const Capability& capability : context.capabilities) {
    bool for_window = std::find(capability.windows.begin(), capability.windows.end(), label) !=
                      capability.windows.end();
    if (for_window && std::find(capability.allowed.begin(), capability.allowed.end(), operation) !=
                          capability.allowed.end())
      return true;
  }
  return false;
}

std::optional<std::string> origin_of(const std::string& url) {
  for (std::string scheme : {"http://", "https://"}) {
    if (url.rfind(scheme, 0) != 0) continue;
    size_t end = url.find_first_of("/?#", scheme.size());
    std::string authority = url.substr(scheme.size(), end - scheme.size());
    // An empty authority, or one carrying user info before "@", gives no origin at all.
    if (authority.empty() || authority.find('@') != std::string::npos) return std::nullopt;
    return scheme + authority;
  }
  return std::nullopt;
}

std::string resolve_page(const std::string& frontend, const std::string& page) {
  if (!origin_of(frontend)) return frontend;
  size_t slash = frontend.rfind('/');
  size_t authority_end = frontend.find('/', frontend.find("//") + 2);
  if (authority_end == std::string::npos) return frontend + "/" + page;
  return frontend.substr(0, slash + 1) + page;
}

std::string arg_error(const std::string& name, const std::string& command, const std::string& why) {
  return "invalid args \"" + name + "\" for command \"" + command + "\": " + why;
}

// The argument helpers never convert between types, so the string "true" is refused as "expected a
// boolean".
Result<bool> arg_bool(const Json& args, const std::string& name, const std::string& command) {
  auto it = args.find(name);
  if (it == args.end()) return Error{arg_error(name, command, "missing")};
  if (!it->is_boolean()) return Error{arg_error(name, command, "expected a boolean")};
  return it->get<bool>();
}

Result<std::string> arg_string(const Json& args, const std::string& name,
                               const std::string& command) {
  auto it = args.find(name);
  if (it == args.end()) return Error{arg_error(name, command, "missing")};
  if (!it->is_string()) return Error{arg_error(name, command, "expected a string")};
  return it->get<std::string>();
}

namespace {

Result<Json> refused(const std::string& group, const std::string& op, const std::string& label) {
  return Error{group + "." + op + " not allowed: the permission table of window \"" + label +
               "\" does not grant it"};
}

// A missing key and a non-string value both read as the empty string. An empty kind therefore ends
// in "malformed bridge message".
std::string text_field(const Json& message, const char* key) {
  auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void dispatch_bridge_message(App& app, const CommandTable& commands, const std::string& label,
                             const Json& message, Reply reply) {
  if (!message.is_object()) return reply(Error{"malformed bridge message"});
  std::string kind = text_field(message, "kind");
  const Json empty = Json::object();
  auto args_it = message.find("args");
  // Absent or null args become an empty object. Other non-object values reach window_op as they
  // are; only invoke refuses them.
  const Json& args = args_it == message.end() || args_it->is_null() ? empty : *args_it;

  if (kind == "invoke") {
    std::string command = text_field(message, "command");
    // Commands are matched by exact name in table order, so when names repeat the first entry
    // wins. The handler then owns reply and may answer later.
    auto found = std::find_if(commands.begin(), commands.end(),
                              [&](const auto& entry) { return entry.first == command; });
    if (found == commands.end()) return reply(Error{"command \"" + command + "\" not found"});
    if (!args.is_object())
      return reply(Error{"invalid args for command \"" + command + "\": expected a JSON object"});
    return found->second(app, args, std::move(reply));
  }

  std::string op = text_field(message, "op");
  if (kind != "window" && kind != "webview" && kind != "app" && kind != "event")
    return reply(Error{"malformed bridge message"});
  // The permission string is kind and op joined by a colon, e.g. "event:emit". It is checked
  // before the op is known to exist, so an ungranted unknown op is reported as not allowed.
  if (!is_allowed(app.context(), label, kind + ":" + op)) return reply(refused(kind, op, label));

  if (kind == "window") return reply(app.window_op(label, op, args));
  if (kind == "webview") {
    if (op == "clearAllBrowsingData") {
      // Clearing is asynchronous: reply moves into the callback and answers null on success or the
      // status's error text.
      return app.clear_browsing_data(label, [reply = std::move(reply)](Status status) {
        if (!status) return reply(Error{status.error});
        reply(Json(nullptr));
      });
    }
    return reply(Error{"webview." + op + " is not supported"});
  }
  if (kind == "app") {
    const Context& context = app.context();
    if (op == "getName") return reply(context.product_name);
    if (op == "getVersion") return reply(context.version);
    if (op == "getIdentifier") return reply(context.identifier);
    return reply(Error{"app." + op + " is not supported"});
  }
  // Events: listeners live in the page; the host only grants them and fans out emits.
  std::string event = text_field(message, "event");
  if (event.empty()) return reply(Error{"event." + op + ": missing event name"});
  // Listening needs nothing from the host beyond the permission check, so it answers null at once.
  if (op == "listen" || op == "unlisten") return reply(Json(nullptr));
  if (op == "emit") {
    auto payload = message.find("payload");
    // Without a payload key, null is emitted; an explicit payload is passed as given.
    app.emit(event, payload == message.end() ? Json(nullptr) : *payload);
    return reply(Json(nullptr));
  }
  return reply(Error{"event." + op + " is not supported"});
}

}  // namespace talvane::shell
