#pragma once
// A thin libcurl wrapper: one blocking request per call, failures as values.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace talvane {

// The most bytes of an answer's body a request keeps in memory unless it sets its own limit.
inline constexpr std::uint64_t kDefaultMaxBodyBytes = 256ull * 1024 * 1024;

struct HttpHeader {
  std::string name;
  std::string value;
};

// One received piece of the answer's body, with the progress so far.
struct HttpChunk {
  std::string_view data;
  std::uint64_t total_received = 0;             // this chunk included
  std::optional<std::uint64_t> content_length;  // the answer's Content-Length, when it has one
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;
  bool follow_redirects = true;
  std::chrono::milliseconds connect_timeout{30'000};  // 0 = no limit
  std::chrono::milliseconds total_timeout{0};         // 0 = no limit
  // The transfer fails once no byte has moved either way for this long, so a
  // silent peer cannot hold a worker for ever. Checked about once a second.
  // 0 = no limit.
  std::chrono::milliseconds stall_limit{30'000};
  // A PEM file of CA certificates to trust, e.g. a school's private CA; libcurl's
  // default bundle otherwise. Certificates are always verified.
  std::optional<std::string> ca_file;
  // Polled during the transfer (at least about once a second); true aborts it.
  std::function<bool()> cancel;
  // Called for every received body chunk; the whole body is still kept in the response
  // unless `keep_body` is false (the caller stores the pieces itself).
  std::function<void(const HttpChunk&)> on_chunk;
  bool keep_body = true;
  // Headers that carry keys (a server key, a device id). They are sent only to URLs of the
  // origin (scheme, host, port) of `credentials_origin`: never to a first URL elsewhere, and
  // never over a redirect to another origin, which is followed without them. A request that has
  // them never goes over plain HTTP to a non-loopback address, not even on a redirect: such a
  // hop is refused before it connects.
  std::vector<HttpHeader> credentials;
  std::string credentials_origin;  // a URL of the origin that may have them; empty: none may
  // The answer's body may have at most this many bytes: a larger Content-Length fails before
  // the body is read, a body that runs over fails as it passes the limit.
  std::uint64_t max_body_bytes = kDefaultMaxBodyBytes;
};

// Why a request got no answer.
enum class HttpError {
  none,
  refused,      // a method, header or URL with CR, LF or NUL, or keys over plain HTTP: never sent
  unreachable,  // the name did not resolve or the connection was not accepted
  tls,          // the certificate did not verify, or the TLS handshake failed
  stalled,      // no byte moved for the stall limit
  cancelled,    // the caller's cancel callback said so
  timed_out,    // the connect or total time limit ran out
  too_large,    // the body is larger than the request's max_body_bytes
  transfer,     // any other failure on the way
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::vector<HttpHeader> headers;  // of the final answer, in the order received
};

// The HTTP layer's rule for a request header: a token for a name, no CR, LF or
// NUL anywhere. The error names the header but never shows its value.
Status check_http_header(const HttpHeader& header);

// The origin of an http(s) URL as libcurl reads it, "scheme://host:port" in lower case with
// the scheme's default port filled in; nothing for anything else.
std::optional<std::string> http_origin(const std::string& url);

// True for an https URL, and for an http URL whose host is a loopback address (127.0.0.0/8,
// ::1 or "localhost"): the only places a request with keys may go.
bool is_secure_or_loopback(const std::string& url);

// "256 MiB" for whole mebibytes, "1000 bytes" otherwise.
std::string byte_size_text(std::uint64_t bytes);

// The first header of that name, compared case-insensitively.
std::optional<std::string> http_header(const HttpResponse& response, std::string_view name);

// True for a 2xx status.
inline bool is_success_status(long status) {
  return status >= 200 && status <= 299;
}

// Sends the request and waits for the whole answer. Every HTTP status counts as an answer; the
// error is a refused request (a method, header or URL with CR, LF or NUL), a stall ("no data
// received for 30 s"), a body over the limit or libcurl's own text.
// Only http and https are spoken, also on redirects, which are followed here (at most 20), one
// request at a time, so that each decides on the credentials for itself. Exceptions from the
// callbacks propagate.
Result<HttpResponse, HttpError> http_send(const HttpRequest& request);

}  // namespace talvane
