#include "support/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <exception>
#include <memory>
#include <mutex>

namespace talvane {
namespace {

// libcurl reads 0 as its 300 s default, so "no limit" is the largest value it takes.
constexpr long kNoConnectLimitMs = INT_MAX;
constexpr long kMaxRedirects = 20;

void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool has_line_break_or_nul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// RFC 9110 token: what a method or a header name may consist of.
bool is_token(std::string_view text) {
  constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || kSymbols.find(c) != kSymbols.npos;
  });
}

// For error texts: control bytes shown as escapes, so a refused name cannot break a log line.
std::string printable(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out;
}

Status check_request(const HttpRequest& request) {
  if (!is_token(request.method)) {
    return Status::failure("HTTP request refused: invalid method \"" + printable(request.method) +
                           "\"");
  }
  if (has_line_break_or_nul(request.url)) {
    return Status::failure("HTTP request refused: the URL contains CR, LF or NUL");
  }
  for (const auto& header : request.headers) {
    if (Status checked = check_http_header(header); !checked) return checked;
  }
  return Status::success();
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == text.npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

using Clock = std::chrono::steady_clock;

struct Transfer {
  const HttpRequest& request;
  CURL* curl;
  HttpResponse response;
  std::uint64_t received = 0;
  std::exception_ptr callback_error;
  Clock::time_point last_activity = Clock::now();
  curl_off_t bytes_moved = 0;  // body bytes down and up, as libcurl counts them
  bool stalled = false;
};

// "30 s" for whole seconds, "1500 ms" otherwise.
std::string duration_text(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  transfer.last_activity = Clock::now();
  transfer.response.body.append(data, length);
  transfer.received += length;
  if (transfer.request.on_chunk) {
    HttpChunk chunk{std::string_view(data, length), transfer.received, std::nullopt};
    curl_off_t announced = -1;
    if (curl_easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) ==
            CURLE_OK &&
        announced >= 0) {
      chunk.content_length = static_cast<std::uint64_t>(announced);
    }
    try {
      transfer.request.on_chunk(chunk);
    } catch (...) {
      transfer.callback_error = std::current_exception();
      return CURL_WRITEFUNC_ERROR;
    }
  }
  return length;
}

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  auto& headers = transfer.response.headers;
  const size_t length = size * count;
  transfer.last_activity = Clock::now();
  const std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    headers.clear();  // a new answer begins (a redirect or an interim 1xx): keep only the last
  } else if ((line.starts_with(" ") || line.starts_with("\t")) && !headers.empty()) {
    headers.back().value += " ";
    headers.back().value += trim(line);  // obsolete line folding
  } else if (const auto colon = line.find(':'); colon != line.npos) {
    headers.push_back(
        {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  }
  return length;
}

// libcurl calls this about once a second even while nothing arrives, which is
// what lets a stall be noticed at all.
int on_progress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto& transfer = *static_cast<Transfer*>(user);
  const auto now = Clock::now();
  if (downloaded + uploaded != transfer.bytes_moved) {
    transfer.bytes_moved = downloaded + uploaded;
    transfer.last_activity = now;
  }
  const auto stall_limit = transfer.request.stall_limit;
  if (stall_limit.count() > 0 && now - transfer.last_activity >= stall_limit) {
    transfer.stalled = true;
    return 1;
  }
  if (!transfer.request.cancel) return 0;
  try {
    return transfer.request.cancel() ? 1 : 0;
  } catch (...) {
    transfer.callback_error = std::current_exception();
    return 1;
  }
}

std::string header_line(const HttpHeader& header) {
  // "Name:" alone would remove the header in libcurl; "Name;" sends it empty.
  return header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
}

void set_method(CURL* curl, const HttpRequest& request) {
  if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    return;
  }
  if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    return;
  }
  if (request.method == "POST" || !request.body.empty()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
  }
  if (request.method != "POST") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
}

}  // namespace

Status check_http_header(const HttpHeader& header) {
  if (has_line_break_or_nul(header.name) || has_line_break_or_nul(header.value)) {
    return Status::failure("HTTP header \"" + printable(header.name) +
                           "\" refused: names and values may not contain CR, LF or NUL");
  }
  if (!is_token(header.name)) {
    return Status::failure("HTTP header \"" + printable(header.name) +
                           "\" refused: not a valid header name");
  }
  return Status::success();
}

std::optional<std::string> http_header(const HttpResponse& response, std::string_view name) {
  for (const auto& header : response.headers) {
    if (same_name(header.name, name)) return header.value;
  }
  return std::nullopt;
}

namespace {

using Answer = Result<HttpResponse, HttpError>;

HttpError error_kind(CURLcode code) {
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
    case CURLE_ABORTED_BY_CALLBACK:
      return HttpError::cancelled;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::timed_out;
    default:
      return HttpError::transfer;
  }
}

}  // namespace

Result<HttpResponse, HttpError> http_send(const HttpRequest& request) {
  if (auto checked = check_request(request); !checked) {
    return Answer::failure(HttpError::refused, checked.error);
  }
  ensure_curl_initialised();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) return Answer::failure(HttpError::transfer, "libcurl could not create a transfer");
  CURL* curl = handle.get();

  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(nullptr,
                                                                          curl_slist_free_all);
  bool sets_expect = false;
  for (const auto& header : request.headers) {
    sets_expect = sets_expect || same_name(header.name, "Expect");
    header_list.reset(curl_slist_append(header_list.release(), header_line(header).c_str()));
  }
  if (!sets_expect) {
    // No "Expect: 100-continue" wait for larger bodies unless the caller asks for it.
    header_list.reset(curl_slist_append(header_list.release(), "Expect:"));
  }
  if (!header_list)
    return Answer::failure(HttpError::transfer, "libcurl could not build the headers");

  Transfer transfer{request, curl, {}, 0, nullptr};
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   request.connect_timeout.count() > 0
                       ? static_cast<long>(std::min<long long>(request.connect_timeout.count(),
                                                               kNoConnectLimitMs))
                       : kNoConnectLimitMs);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.get());
  if (request.ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file->c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  if (request.cancel || request.stall_limit.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }
  set_method(curl, request);

  const CURLcode code = curl_easy_perform(curl);
  if (transfer.callback_error) std::rethrow_exception(transfer.callback_error);
  if (transfer.stalled) {
    return Answer::failure(HttpError::stalled,
                           "no data received for " + duration_text(request.stall_limit));
  }
  if (code != CURLE_OK) {
    std::string text = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return Answer::failure(error_kind(code), std::move(text));
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  return Answer::success(std::move(transfer.response));
}

}  // namespace talvane
