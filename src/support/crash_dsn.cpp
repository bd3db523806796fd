#include "support/crash_dsn.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

namespace talvane {
namespace {

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

Result<SentryDsn> failure(const std::string& why) {
  return Error{"invalid crash-report DSN: " + why};
}

// "<host>[:<port>]" into the DSN; an IPv6 host comes in brackets.
Status parse_host_port(std::string_view host_port, SentryDsn& dsn) {
  std::optional<std::string_view> port_text;
  if (host_port.starts_with("[")) {
    const auto close = host_port.find(']');
    if (close == host_port.npos) return Error{"the host has an unclosed \"[\""};
    // The brackets are stripped, so "[::1]:9000" gives host "::1" and port text "9000".
    dsn.host = host_port.substr(1, close - 1);
    const std::string_view after = host_port.substr(close + 1);
    if (!after.empty() && !after.starts_with(":")) {
      return Error{"unexpected text after the host"};
    }
    if (!after.empty()) port_text = after.substr(1);
  } else {
    const auto port_colon = host_port.rfind(':');
    dsn.host = host_port.substr(0, port_colon);
    // Without brackets the last colon splits off the port; "h:" leaves an empty port text, which
    // then fails as invalid port "".
    if (port_colon != host_port.npos) port_text = host_port.substr(port_colon + 1);
  }
  if (dsn.host.empty()) return Error{"no host"};
  if (!port_text) return {};
  // At most five digits, so stoi cannot overflow.
  const int port =
      all_digits(*port_text) && port_text->size() <= 5 ? std::stoi(std::string(*port_text)) : 0;
  // Zero and values above 65535, such as "99999", are refused.
  if (port < 1 || port > 65535) {
    return Error{"invalid port \"" + std::string(*port_text) + "\""};
  }
  dsn.port = port;
  return {};
}

// "<public_key>[:<secret_key>]@<host>[:<port>]" into the DSN.
Status parse_authority(std::string_view authority, SentryDsn& dsn) {
  // The last "@" splits, so an "@" may appear in the key part but not in the host.
  const auto at = authority.rfind('@');
  if (at == authority.npos) return Error{"no public key (expected <key>@<host>)"};
  const std::string_view user = authority.substr(0, at);
  const auto colon = user.find(':');
  dsn.public_key = user.substr(0, colon);
  if (colon != user.npos) dsn.secret_key = user.substr(colon + 1);
  if (dsn.public_key.empty()) return Error{"the public key is empty"};
  return parse_host_port(authority.substr(at + 1), dsn);
}

// "/[<path>/]<project_id>" into the DSN.
Status parse_path(std::string_view path, SentryDsn& dsn) {
  const auto last_slash = path.rfind('/');
  // "/42" gives project "42" and path ""; "/a/" leaves an empty project id and is refused, as is
  // an empty path.
  dsn.project_id = last_slash == path.npos ? "" : path.substr(last_slash + 1);
  if (dsn.project_id.empty()) return Error{"no project id (expected .../<project id>)"};
  if (!all_digits(dsn.project_id)) {
    return Error{"the project id \"" + dsn.project_id + "\" is not a number"};
  }
  dsn.path = path.substr(0, last_slash);
  return {};
}

}  // namespace

Result<SentryDsn> parse_sentry_dsn(std::string_view text) {
  if (text.empty()) return failure("it is empty");
  if (std::any_of(text.begin(), text.end(),
                  [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) {
    return failure("it contains spaces or control characters");
  }
  SentryDsn dsn;
  const auto scheme_end = text.find("://");
  if (scheme_end == text.npos) return failure("no scheme (expected https://)");
  dsn.scheme = lower(text.substr(0, scheme_end));
  if (dsn.scheme != "http" && dsn.scheme != "https") {
    return failure("unsupported scheme \"" + dsn.scheme + "\" (expected http or https)");
  }
  std::string_view rest = text.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  const auto path_start = rest.find('/');
  if (Status parsed = parse_authority(rest.substr(0, path_start), dsn); !parsed) {
    return failure(parsed.error);
  }
  if (Status parsed = parse_path(path_start == rest.npos ? "" : rest.substr(path_start), dsn);
      !parsed) {
    return failure(parsed.error);
  }
  return dsn;
}

std::string sentry_envelope_url(const SentryDsn& dsn) {
  // A colon in the host marks an IPv6 address, whose brackets the parser removed, so they are put
  // back here.
  const bool ipv6 = dsn.host.find(':') != std::string::npos;
  std::string url = dsn.scheme + "://" + (ipv6 ? "[" + dsn.host + "]" : dsn.host);
  // Port 0 means none was given, and the scheme's default applies.
  if (dsn.port != 0) url += ":" + std::to_string(dsn.port);
  return url + dsn.path + "/api/" + dsn.project_id + "/envelope/";
}

std::string sentry_auth_header(const SentryDsn& dsn, std::string_view client_name) {
  std::string value = "Sentry sentry_version=7, sentry_client=" + std::string(client_name) +
                      ", sentry_key=" + dsn.public_key;
  if (!dsn.secret_key.empty()) value += ", sentry_secret=" + dsn.secret_key;
  return value;
}

}  // namespace talvane
