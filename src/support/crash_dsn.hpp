#pragma once
// The address of a Sentry-compatible crash-report service, as a DSN, and what is derived from it.
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace talvane {

struct SentryDsn {
  std::string scheme;  // "http" or "https"
  std::string public_key;
  std::string secret_key;  // empty unless the DSN carries one
  std::string host;        // an IPv6 address without its brackets
  int port = 0;            // 0: the scheme's default
  std::string path;        // prefix before the project id: "" or "/a/b"
  std::string project_id;  // digits
};

// <scheme>://<public_key>[:<secret_key>]@<host>[:<port>]/[<path>/]<project_id>
Result<SentryDsn> parse_sentry_dsn(std::string_view dsn);

// <scheme>://<host>[:<port>]<path>/api/<project_id>/envelope/
std::string sentry_envelope_url(const SentryDsn& dsn);

// The X-Sentry-Auth header value that identifies the sender and its keys.
std::string sentry_auth_header(const SentryDsn& dsn, std::string_view client_name);

}  // namespace talvane
