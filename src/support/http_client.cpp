/*
 * Sends HTTP requests through libcurl one hop at a time and follows redirects itself instead of
 * letting libcurl do it. http_send checks the request and then loops: for each hop, send_hop takes
 * a fresh easy handle, builds the header list, adds credentials only when the hop's origin equals
 * the trusted one, sets limits and callbacks through set_transfer, and performs the transfer. The
 * header, body and progress callbacks share one Hop record, which holds the status, size-limit
 * reasons, stalls and callback exceptions. hop_outcome turns that record into an answer with its
 * redirect target, or into an HttpError. Between hops, http_send recomputes the remaining total
 * time and may switch the method to GET.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "support/log_text.hpp"

namespace talvane {
namespace {

// libcurl reads 0 as its 300 s default, so "no limit" is the largest value it takes.
constexpr long kNoConnectLimitMs = INT_MAX;
// Counts redirects, not requests: at redirects == 20 twenty redirects have been followed, so a
// 21st Location fails the request after 21 requests.
constexpr long kMaxRedirects = 20;

// curl_global_init must run before any other libcurl use, and call_once makes concurrent first
// callers wait until it has finished.
void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool has_line_break_or_nul(std::string_view text) {
  // The explicit length 3 makes NUL one of the searched characters; a plain C-string literal would
  // end at it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// RFC 9110 token: what a method or a header name may consist of.
bool is_token(std::string_view text) {
  // Empty text is never a token. The unsigned char cast keeps isalnum defined for bytes above 127,
  // which the default C locale does not count as alphanumeric.
  constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || kSymbols.find(c) != kSymbols.npos;
  });
}

// Runs before anything is sent, so a line break cannot smuggle extra headers or requests onto the
// wire. Credentials follow the same rule as ordinary headers; the URL is only checked for CR, LF
// and NUL, and libcurl judges its syntax.
Status check_request(const HttpRequest& request) {
  if (!is_token(request.method)) {
    return Error{"HTTP request refused: invalid method " + quoted_text(request.method)};
  }
  if (has_line_break_or_nul(request.url)) {
    return Error{"HTTP request refused: the URL contains CR, LF or NUL"};
  }
  for (const auto* list : {&request.headers, &request.credentials}) {
    for (const auto& header : *list) {
      if (Status checked = check_http_header(header); !checked) return checked;
    }
  }
  return {};
}

bool same_name(std::string_view a, std::string_view b) {
  // ASCII case-insensitive. The length check comes first because std::equal reads a.size()
  // characters of b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view text) {
  // Whitespace-only or empty text gives an empty view. For example, the raw value " /next\r\n"
  // trims to "/next"; this is how the header callback drops the CRLF that libcurl passes with each
  // line.
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == text.npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

using Clock = std::chrono::steady_clock;

// One request of a transfer: the first, or one redirect.
struct Hop {
  // Shared by the three callbacks through libcurl's user pointers. It lives in send_hop's frame
  // for exactly one curl_easy_perform and refers to the caller's request, which must outlive it.
  Hop(const HttpRequest& request, CURL* curl, bool is_head)
      : request(request), curl(curl), is_head(is_head) {}

  const HttpRequest& request;
  CURL* curl;
  bool is_head;
  HttpResponse response;
  long status = 0;            // of the answer whose headers came last
  bool has_location = false;  // that answer names a Location
  // Body bytes of the current answer accepted so far; on_body compares it with max_body_bytes.
  std::uint64_t received = 0;
  // Holds an exception from on_chunk or cancel. It is caught so it does not unwind through
  // libcurl's C frames, and hop_outcome rethrows it.
  std::exception_ptr callback_error;
  // Updated by every header and body callback and whenever the progress counts change; the stall
  // check measures from it.
  Clock::time_point last_activity = Clock::now();
  curl_off_t bytes_moved = 0;  // body bytes down and up, as libcurl counts them
  bool stalled = false;
  std::optional<std::string> too_large;  // why the body was refused

  // A redirect that will be followed: its body is nobody's business.
  bool is_followed_redirect() const {
    // Only a 3xx that names a Location counts, and only when the request follows redirects. A 3xx
    // without Location is a final answer, and its body is kept.
    return request.follow_redirects && has_location && status >= 300 && status <= 399;
  }
};

// "30 s" for whole seconds, "1500 ms" otherwise.
std::string duration_text(std::chrono::milliseconds duration) {
  // Zero gives "0 s".
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

// The status of a status line ("HTTP/1.1 302 Found" gives 302); 0 when there is none.
long status_of(std::string_view line) {
  // Parses the digits after the first space, and from_chars stops at the next space. For example,
  // "HTTP/2 200\r\n" gives 200; a line with no number there leaves 0.
  const size_t space = line.find(' ');
  if (space == line.npos) return 0;
  long status = 0;
  const char* first = line.data() + space + 1;
  std::from_chars(first, line.data() + line.size(), status);
  return status;
}

std::optional<std::uint64_t> announced_length(const HttpResponse& response) {
  std::optional<std::string> text = http_header(response, "Content-Length");
  if (!text) return std::nullopt;
  std::uint64_t length = 0;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), length);
  // An overflowing Content-Length becomes UINT64_MAX, so it is still over any limit.
  if (error == std::errc::result_out_of_range) return UINT64_MAX;
  // Trailing junk or a non-number counts as no announced length; such a body is then judged as it
  // arrives.
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return length;
}

// libcurl's write callback. Any return other than length, here CURL_WRITEFUNC_ERROR, aborts the
// transfer, and hop_outcome reports the recorded reason instead of libcurl's write error.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  const size_t length = size * count;
  hop.last_activity = Clock::now();
  // The bodies of followed redirects are swallowed: they do not count toward the limit, are not
  // kept and never reach on_chunk.
  if (hop.is_followed_redirect()) return length;
  // Subtracting avoids overflowing received + length, and received never exceeds the limit. For
  // example, with a limit of 100, 90 received and a chunk of 11, 11 > 10 fails.
  if (length > hop.request.max_body_bytes - hop.received) {
    hop.too_large =
        "the answer passed the download limit of " + byte_size_text(hop.request.max_body_bytes);
    return CURL_WRITEFUNC_ERROR;
  }
  if (hop.request.keep_body) hop.response.body.append(data, length);
  // Counted even when keep_body is false, so the limit and total_received still apply.
  hop.received += length;
  if (hop.request.on_chunk) {
    HttpChunk chunk{std::string_view(data, length), hop.received, std::nullopt};
    // libcurl reports -1 when it knows no length, which leaves content_length empty.
    curl_off_t announced = -1;
    if (curl_easy_getinfo(hop.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        announced >= 0) {
      chunk.content_length = static_cast<std::uint64_t>(announced);
    }
    try {
      hop.request.on_chunk(chunk);
    } catch (...) {
      hop.callback_error = std::current_exception();
      return CURL_WRITEFUNC_ERROR;
    }
  }
  return length;
}

// libcurl's header callback. It is called once per line, including each status line and the blank
// line that ends each answer; any return other than length aborts the transfer.
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  auto& headers = hop.response.headers;
  const size_t length = size * count;
  hop.last_activity = Clock::now();
  const std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    headers.clear();  // a new answer begins (an interim 1xx): keep only the last
    hop.status = status_of(line);
    hop.has_location = false;
  } else if (trim(line).empty()) {
    // The headers are complete: a body announced over the limit is never read.
    const bool has_body = hop.status >= 200 && hop.status != 204 && hop.status != 304;
    // final excludes interim 1xx answers, 204, 304 and followed redirects, none of which has a
    // body to read here. HEAD answers are skipped as well, because their Content-Length describes
    // a body that is never sent.
    const bool final = has_body && !hop.is_followed_redirect();
    const std::optional<std::uint64_t> announced = announced_length(hop.response);
    if (final && !hop.is_head && announced && *announced > hop.request.max_body_bytes) {
      hop.too_large = "the answer announces " + std::to_string(*announced) +
                      " bytes, more than the download limit of " +
                      byte_size_text(hop.request.max_body_bytes);
      // Returning 0 aborts the transfer before any body byte is read; hop_outcome then reports
      // too_large.
      return 0;
    }
  } else if ((line.starts_with(" ") || line.starts_with("\t")) && !headers.empty()) {
    headers.back().value += " ";
    headers.back().value += trim(line);  // obsolete line folding
  } else if (const auto colon = line.find(':'); colon != line.npos) {
    // Lines without a colon are ignored. Names and values are trimmed, so "Location:  /next\r\n"
    // is stored as Location = "/next".
    headers.push_back(
        {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    // Any Location header marks the answer; is_followed_redirect combines this with the status.
    if (same_name(headers.back().name, "Location")) hop.has_location = true;
  }
  return length;
}

// libcurl calls this about once a second even while nothing arrives, which is
// what lets a stall be noticed at all.
int on_progress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  // A nonzero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK. hop_outcome checks
  // callback_error and stalled first, so only a plain cancel is reported as cancelled.
  auto& hop = *static_cast<Hop*>(user);
  const auto now = Clock::now();
  // Activity is any change in the summed counts, so uploading a body also keeps the transfer
  // alive.
  if (downloaded + uploaded != hop.bytes_moved) {
    hop.bytes_moved = downloaded + uploaded;
    hop.last_activity = now;
  }
  const auto stall_limit = hop.request.stall_limit;
  // For example, with a 30 s limit and the last byte at 0 s, the first call at or after 30 s
  // aborts. Because calls come about once a second, the stall may be noticed up to about a second
  // late.
  if (stall_limit.count() > 0 && now - hop.last_activity >= stall_limit) {
    hop.stalled = true;
    return 1;
  }
  // cancel is polled only after the stall check has passed.
  if (!hop.request.cancel) return 0;
  try {
    return hop.request.cancel() ? 1 : 0;
  } catch (...) {
    hop.callback_error = std::current_exception();
    return 1;
  }
}

std::string header_line(const HttpHeader& header) {
  // "Name:" alone would remove the header in libcurl; "Name;" sends it empty.
  return header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
}

// What one hop asks for; a redirect may change the method and drop the body.
struct HopTarget {
  std::string url;
  std::string method;
  // Points either to the request's body or to http_send's empty string. It is never null, because
  // set_method dereferences it.
  const std::string* body;
};

// HEAD uses NOBODY and ignores any body, and GET without a body uses HTTPGET. Every other case
// sends the body, if any, with an explicit size so that NUL bytes go out whole, and names any
// method other than POST through CUSTOMREQUEST. For example, PUT with a body, GET with a body, or
// DELETE without one.
void set_method(CURL* curl, const HopTarget& target) {
  if (target.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    return;
  }
  if (target.method == "GET" && target.body->empty()) {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    return;
  }
  if (target.method == "POST" || !target.body->empty()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(target.body->size()));
    // libcurl does not copy POSTFIELDS, so the body must outlive curl_easy_perform; both possible
    // bodies do.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, target.body->data());
  }
  if (target.method != "POST") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, target.method.c_str());
  }
}

}  // namespace

Status check_http_header(const HttpHeader& header) {
  // Line breaks are checked first, so that case gets its own error; only the name is quoted.
  if (has_line_break_or_nul(header.name) || has_line_break_or_nul(header.value)) {
    return Error{"HTTP header " + quoted_text(header.name) +
                 " refused: names and values may not contain CR, LF or NUL"};
  }
  if (!is_token(header.name)) {
    return Error{"HTTP header " + quoted_text(header.name) + " refused: not a valid header name"};
  }
  return {};
}

// A linear scan in received order, so among duplicate headers the first wins.
std::optional<std::string> http_header(const HttpResponse& response, std::string_view name) {
  for (const auto& header : response.headers) {
    if (same_name(header.name, name)) return header.value;
  }
  return std::nullopt;
}

std::optional<std::string> http_origin(const std::string& url) {
  ensure_curl_initialised();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* text = nullptr;
    // curl_url_get allocates the text, which is copied and then released with curl_free.
    if (curl_url_get(parsed.get(), which, &text, flags) != CURLUE_OK || !text) return std::nullopt;
    std::string value(text);
    curl_free(text);
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return value;
  };
  std::optional<std::string> scheme = part(CURLUPART_SCHEME, 0);
  std::optional<std::string> host = part(CURLUPART_HOST, 0);
  std::optional<std::string> port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port || host->empty() || (*scheme != "http" && *scheme != "https"))
    return std::nullopt;
  return *scheme + "://" + *host + ":" + *port;
}

namespace {

// The host of a URL as libcurl reads it, in lower case; IPv6 addresses without brackets.
std::optional<std::string> url_host(const std::string& url, std::string* scheme) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(parsed.get(), which, &text, 0) != CURLUE_OK || !text) return std::nullopt;
    std::string value(text);
    curl_free(text);
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return value;
  };
  std::optional<std::string> host = part(CURLUPART_HOST);
  std::optional<std::string> found_scheme = part(CURLUPART_SCHEME);
  if (!host || !found_scheme) return std::nullopt;
  // Brackets are stripped because inet_pton takes a bare "::1", not "[::1]".
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']')
    *host = host->substr(1, host->size() - 2);
  *scheme = *found_scheme;
  return host;
}

bool is_loopback_host(const std::string& host) {
  // Only the exact name counts; a subdomain such as "a.localhost" does not.
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  // On the IPv6 side, only the address ::1 matches IN6_IS_ADDR_LOOPBACK.
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace

bool is_secure_or_loopback(const std::string& url) {
  ensure_curl_initialised();
  std::string scheme;
  const std::optional<std::string> host = url_host(url, &scheme);
  // A URL that libcurl cannot parse is neither secure nor loopback, so a request with keys to it
  // is refused.
  if (!host) return false;
  return scheme == "https" || (scheme == "http" && is_loopback_host(*host));
}

std::string byte_size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  // Zero gives "0 bytes"; 268435456 gives "256 MiB" and 1048577 gives "1048577 bytes".
  if (bytes != 0 && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

namespace {

using Answer = Result<HttpResponse, HttpError>;

HttpError error_kind(CURLcode code) {
  // Only codes that the Hop record has not already explained get here; any unlisted code is a
  // generic transfer failure.
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return HttpError::unreachable;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return HttpError::tls;
    // Reached only by the caller's cancel, because stalls and callback exceptions are reported
    // before the code is looked at.
    case CURLE_ABORTED_BY_CALLBACK:
      return HttpError::cancelled;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::timed_out;
    default:
      return HttpError::transfer;
  }
}

struct HopAnswer {
  Answer answer;
  std::string redirect;  // where the answer sends the next request; empty: nowhere
};

HopAnswer hop_failure(HttpError kind, std::string text) {
  return {Error{kind, std::move(text)}, {}};
}

using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// The request's headers, its keys when `credentials` says they go along, and no
// "Expect: 100-continue" wait for larger bodies unless the caller asks for it.
HeaderList header_list(const HttpRequest& request, bool credentials) {
  // Each append goes through release and reset, so the unique_ptr owns whatever list head
  // curl_slist_append returns. The list always gets at least one line, so an empty list means an
  // append failed.
  HeaderList list(nullptr, curl_slist_free_all);
  bool sets_expect = false;
  auto add = [&](const HttpHeader& header) {
    sets_expect = sets_expect || same_name(header.name, "Expect");
    list.reset(curl_slist_append(list.release(), header_line(header).c_str()));
  };
  for (const auto& header : request.headers) add(header);
  if (credentials) {
    for (const auto& header : request.credentials) add(header);
  }
  // "Expect:" with no value makes libcurl drop its own Expect header, so large bodies go out
  // without waiting for a 100 response.
  if (!sets_expect) list.reset(curl_slist_append(list.release(), "Expect:"));
  return list;
}

// Everything libcurl needs for one hop: where, how, the limits and the callbacks.
void set_transfer(CURL* curl, const HttpRequest& request, const HopTarget& target, Hop& hop,
                  curl_slist* headers, char* error_text, std::chrono::milliseconds time_left) {
  // libcurl writes its detailed message here during perform; the buffer lives in send_hop's frame
  // for the whole transfer.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_URL, target.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // NOSIGNAL stops libcurl from using signals for its timeouts, so several threads can send
  // requests at once.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // http_send follows redirects hop by hop so that each hop decides on credentials; libcurl still
  // reports CURLINFO_REDIRECT_URL.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // For example, a 10 s connect timeout gives 10000, while 0 or anything above INT_MAX gives
  // INT_MAX.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   request.connect_timeout.count() > 0
                       ? static_cast<long>(std::min<long long>(request.connect_timeout.count(),
                                                               kNoConnectLimitMs))
                       : kNoConnectLimitMs);
  // A time_left of 0 means no total limit to libcurl. A limited request gets what remains of the
  // overall deadline; for example, a 60 s total with 45 s spent on a first hop leaves 15000 ms.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(time_left.count()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (request.ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file->c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &hop);
  // The progress callback is installed only when it has something to check; without it, stalls are
  // not detected.
  if (request.cancel || request.stall_limit.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &hop);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }
  set_method(curl, target);
}

// What a performed hop came to: the answer and where it redirects, or why there is none.
HopAnswer hop_outcome(CURL* curl, const HttpRequest& request, Hop& hop, CURLcode code,
                      const char* error_text) {
  // A callback exception comes first and is rethrown to http_send's caller. After that, recorded
  // reasons take precedence over libcurl's code, which for these aborts only says write error or
  // aborted by callback.
  if (hop.callback_error) std::rethrow_exception(hop.callback_error);
  if (hop.stalled) {
    return hop_failure(HttpError::stalled,
                       "no data received for " + duration_text(request.stall_limit));
  }
  if (hop.too_large) return hop_failure(HttpError::too_large, *hop.too_large);
  if (code != CURLE_OK) {
    // Prefers the error buffer's more specific message when libcurl filled it, and strips its
    // trailing line breaks.
    std::string text = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return hop_failure(error_kind(code), std::move(text));
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &hop.response.status);
  HopAnswer out{std::move(hop.response), {}};
  char* redirect = nullptr;
  // A redirect URL is taken only for an answer that will be followed; libcurl resolves a relative
  // Location against this hop's URL.
  if (hop.is_followed_redirect() &&
      curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect)
    out.redirect = redirect;
  return out;
}

// One request, without following redirects. `credentials` says whether the keys go along.
HopAnswer send_hop(const HttpRequest& request, const HopTarget& target, bool credentials,
                   std::chrono::milliseconds time_left) {
  // A fresh easy handle per hop, so no option set for one hop carries over to the next. The handle
  // and header list are freed when send_hop returns.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) return hop_failure(HttpError::transfer, "libcurl could not create a transfer");
  HeaderList headers = header_list(request, credentials);
  if (!headers) return hop_failure(HttpError::transfer, "libcurl could not build the headers");
  // is_head follows the hop's method, which may have changed on a redirect.
  Hop hop(request, handle.get(), target.method == "HEAD");
  char error_text[CURL_ERROR_SIZE] = {};
  set_transfer(handle.get(), request, target, hop, headers.get(), error_text, time_left);
  const CURLcode code = curl_easy_perform(handle.get());
  return hop_outcome(handle.get(), request, hop, code, error_text);
}

}  // namespace

Result<HttpResponse, HttpError> http_send(const HttpRequest& request) {
  // A refused request never initialises libcurl or touches the network.
  if (auto checked = check_request(request); !checked) {
    return Error{HttpError::refused, checked.error};
  }
  ensure_curl_initialised();
  // An unparsable credentials_origin gives no trusted origin, so the keys go nowhere.
  const std::optional<std::string> trusted =
      request.credentials_origin.empty() ? std::nullopt : http_origin(request.credentials_origin);
  const bool limited = request.total_timeout.count() > 0;
  const auto deadline = Clock::now() + request.total_timeout;

  HopTarget target{request.url, request.method, &request.body};
  // Lives for the whole loop because target.body may point to it after a method change.
  const std::string no_body;
  for (long redirects = 0;; ++redirects) {
    std::chrono::milliseconds time_left{0};  // 0: no limit
    if (limited) {
      // duration_cast truncates, so less than a millisecond left counts as 0 and times out here,
      // instead of handing libcurl 0, which would mean no limit.
      time_left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (time_left.count() <= 0) {
        return Error{HttpError::timed_out,
                     "the request timed out after " + duration_text(request.total_timeout)};
      }
    }
    // Checked on every hop, redirect targets included, and whenever keys exist, even on hops that
    // would not send them.
    if (!request.credentials.empty() && !is_secure_or_loopback(target.url)) {
      return Error{HttpError::refused,
                   "HTTP request refused: a request with keys never goes over plain HTTP "
                   "to a non-loopback address (use https)"};
    }
    const bool credentials = trusted && http_origin(target.url) == trusted;
    HopAnswer hop = send_hop(request, target, credentials, time_left);
    // A failed hop, a final answer, or a 3xx that will not be followed ends the loop with that
    // result.
    if (!hop.answer || hop.redirect.empty()) return std::move(hop.answer);
    if (redirects == kMaxRedirects) {
      return Error{HttpError::transfer,
                   "Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed"};
    }
    // As libcurl does: 303 asks for the new place with GET, and so do 301 and 302 after a POST.
    const long status = hop.answer->status;
    // For example, a POST answered with 302 is retried as GET without a body. 307 and 308 keep the
    // method and body, and a HEAD stays HEAD on 303.
    if ((status == 303 && target.method != "HEAD") ||
        ((status == 301 || status == 302) && target.method == "POST")) {
      target.method = "GET";
      target.body = &no_body;
    }
    // The next iteration decides again on time left, plain HTTP and credentials for this new URL.
    target.url = std::move(hop.redirect);
  }
}

}  // namespace talvane
