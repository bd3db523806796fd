#include "platform/bridge_script.hpp"

#include <nlohmann/json.hpp>

namespace talvane::shell {
namespace {

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The placeholders sit inside double quotes: insert JSON string contents.
std::string quoted_inner(const std::string& value) {
  std::string json = nlohmann::json(value).dump();
  return json.substr(1, json.size() - 2);
}

}  // namespace

std::string bridge_script(const std::string& origin, const std::string& token,
                          const std::string& label) {
  std::string script = bridge_script_template();
  replace_all(script, "@ORIGIN@", quoted_inner(origin));
  replace_all(script, "@TOKEN@", quoted_inner(token));
  replace_all(script, "@LABEL@", quoted_inner(label));
  return script;
}

}  // namespace talvane::shell
