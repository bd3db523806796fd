/*
 * Splits the bridge script template at the relay marker into a page script and a relay script, and
 * fills their placeholders with JSON-escaped values. It also builds the script that hands one host
 * event to the page.
 */
#include "platform/bridge_script.hpp"

namespace talvane::shell {
namespace {

constexpr char kRelayMarker[] = "// @RELAY@";

// Searching resumes after the inserted text, so a value that itself contains a placeholder is
// never expanded again.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The placeholders sit inside double quotes: insert JSON string contents.
std::string quoted_inner(const std::string& value) {
  // Example: the value a"b dumps to "a\"b", and cutting the outer quotes leaves a\"b, ready to sit
  // between the template's own quotes.
  std::string json = nlohmann::json(value).dump();
  return json.substr(1, json.size() - 2);
}

}  // namespace

BridgeScripts bridge_scripts(const std::string& origin, const std::string& token,
                             const std::string& label) {
  std::string script = bridge_script_template();
  size_t marker = script.find(kRelayMarker);
  BridgeScripts scripts;
  // Without a marker, the page script is the whole template and the relay script stays empty.
  scripts.page = script.substr(0, marker);
  // The token goes to the relay only: page scripts never see it.
  if (marker != std::string::npos) scripts.relay = script.substr(marker);
  replace_all(scripts.page, "@ORIGIN@", quoted_inner(origin));
  replace_all(scripts.page, "@LABEL@", quoted_inner(label));
  replace_all(scripts.relay, "@ORIGIN@", quoted_inner(origin));
  replace_all(scripts.relay, "@TOKEN@", quoted_inner(token));
  return scripts;
}

std::string bridge_event_script(const std::string& event, const nlohmann::json& payload) {
  // Invalid UTF-8 in the payload becomes U+FFFD instead of throwing, and the call is skipped when
  // the page has no __talvaneEvent handler.
  return "globalThis.__talvaneEvent && globalThis.__talvaneEvent(" + nlohmann::json(event).dump() +
         ", " + payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ");";
}

}  // namespace talvane::shell
