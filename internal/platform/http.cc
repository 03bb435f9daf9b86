/*
 * Runs HTTP exchanges over libcurl's easy interface and follows redirects itself, one hop at a
 * time. Stream checks the request, initialises libcurl lazily, and then loops: it filters
 * credential headers for the current host and runs one round trip through Impl::Perform. libcurl
 * passes the response to onHeader and onWrite, which share a Hop with the loop. On a redirect the
 * loop resolves the Location header, checks the limit and scheme rules, and may turn the method
 * into GET before the next hop. Do wraps Stream to collect a head and a size-capped body. ParseUrl
 * uses the same libcurl URL parsing.
 */
#include "internal/platform/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <exception>

#include "internal/platform/http_tls_trust.h"
#include "internal/platform/http_util.h"

namespace velm {
namespace {

using http_util::HeaderNameEquals;
using http_util::QuoteText;
using http_util::TransportErrorText;

// These deleters let unique_ptr release each libcurl object with its matching free function, so
// the early returns below leak no handle, header list, parsed URL or libcurl string.
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

// Initialises libcurl (and with it TLS) once, and only when an exchange is about to happen, so that
// local commands that never talk HTTP never load certificates or seed TLS state.
bool ensureCurlGlobal() {
  // A function-local static is initialised once, even across threads. A failed initialisation is
  // remembered, and later calls return false without trying again.
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

// NON_SUPPORT_SCHEME lets the parser accept any scheme, so callers can reject non-HTTP schemes
// with their own message. PATH_AS_IS keeps "." and ".." segments unresolved.
constexpr unsigned kUrlFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS;

std::string urlPart(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  // Any failure, or a part the URL lacks (such as a host), yields an empty string.
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK || raw == nullptr) return "";
  // Takes ownership so that the libcurl-allocated string is freed after the copy is made on the
  // next line.
  CurlString owned(raw);
  return std::string(raw);
}

std::string lowerAscii(std::string s) {
  for (char& c : s) {
    // Only ASCII letters change. Other bytes, including UTF-8, are left as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string bareHost(std::string host) {
  // Strips the brackets of an IP literal, so "[::1]" compares as "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return lowerAscii(std::move(host));
}

// One address the client is about to fetch. The parsed handle is what libcurl connects to, so the
// host compared for credentials is the host actually contacted.
struct Target {
  UrlPtr url;
  std::string text;  // as the caller gave it, or as resolved from a Location header
  std::string scheme;
  std::string host;
};

void fillParts(Target& t) {
  // Scheme and host come from the parsed handle, not from the caller's text.
  t.scheme = lowerAscii(urlPart(t.url.get(), CURLUPART_SCHEME));
  t.host = bareHost(urlPart(t.url.get(), CURLUPART_HOST));
}

// Parses the first address of an exchange. A missing or non-HTTP scheme reads like a transport
// failure; any other malformed address is a parse error.
ErrorOr<Target> parseTarget(std::string_view method, std::string_view text) {
  Target t;
  t.text = std::string(text);
  t.url.reset(curl_url());
  if (!t.url) return std::unexpected(Error("out of memory"));
  CURLUcode rc = CURLUE_MALFORMED_INPUT;
  // An embedded NUL would cut the C string that libcurl reads short, so the address is treated as
  // malformed instead.
  if (text.find('\0') == std::string_view::npos) {
    rc = curl_url_set(t.url.get(), CURLUPART_URL, t.text.c_str(), kUrlFlags);
  }
  if (rc == CURLUE_BAD_SCHEME) {
    return std::unexpected(
        Error(TransportErrorText(method, text, "unsupported protocol scheme \"\"")));
  }
  if (rc != CURLUE_OK) {
    return std::unexpected(Error("parse " + QuoteText(text) + ": " + curl_url_strerror(rc)));
  }
  fillParts(t);
  // Needed because kUrlFlags lets the parser accept any scheme.
  if (t.scheme != "http" && t.scheme != "https") {
    return std::unexpected(Error(
        TransportErrorText(method, text, "unsupported protocol scheme " + QuoteText(t.scheme))));
  }
  return t;
}

// Resolves a Location header against the address that answered with it.
ErrorOr<Target> resolveLocation(const Target& from, const std::string& location) {
  Target t;
  // Setting a full URL on a copy of the answering handle makes libcurl resolve a relative Location
  // against it.
  t.url.reset(curl_url_dup(from.url.get()));
  if (!t.url) return std::unexpected(Error("out of memory"));
  CURLUcode rc = CURLUE_MALFORMED_INPUT;
  if (location.find('\0') == std::string::npos) {
    rc = curl_url_set(t.url.get(), CURLUPART_URL, location.c_str(), kUrlFlags);
  }
  if (rc != CURLUE_OK) {
    return std::unexpected(
        Error("invalid redirect location " + QuoteText(location) + ": " + curl_url_strerror(rc)));
  }
  // The text is the resolved absolute address, so later errors name the address actually
  // contacted.
  t.text = urlPart(t.url.get(), CURLUPART_URL);
  fillParts(t);
  return t;
}

// The first non-empty value among the names, in order.
std::string envFirst(const char* a, const char* b) {
  // The upper-case name is tried first. A variable set to an empty string counts as unset, and the
  // lower-case name is tried next.
  for (const char* name : {a, b}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

bool isRedirectStatus(int status) {
  // Only these statuses are followed. A 300 or 304 is delivered as the final response.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<uint64_t> parseLength(std::string_view s) {
  s = trimSpace(s);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Refuses before v * 10 + 9 could exceed UINT64_MAX. Signs, spaces inside the number and any
    // other character also give nullopt.
    if (v > (UINT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

const std::string* findHeader(const ResponseHead& head, std::string_view name) {
  // Returns the first match in arrival order. The pointer stays valid only while head.headers is
  // not changed.
  for (const auto& [n, v] : head.headers) {
    if (HeaderNameEquals(n, name)) return &v;
  }
  return nullptr;
}

// The state of one request/response round trip, shared with libcurl's callbacks.
struct Hop {
  // Points at Stream's callbacks. The Hop lives on Stream's stack for the whole curl_easy_perform
  // call, and libcurl hands its address to both callbacks.
  const std::function<bool(const ResponseHead&)>* on_head = nullptr;
  const std::function<bool(std::string_view)>* on_body = nullptr;
  ResponseHead head;
  bool saw_status = false;  // a status line of the current header block was seen
  bool head_done = false;   // the final header block ended
  bool redirect = false;    // the response will be followed, its body drained
  bool delivered = false;   // on_head was called
  bool stopped = false;     // a callback asked to stop
  std::optional<std::string> callback_failure;
};

void parseStatusLine(std::string_view line, ResponseHead& head) {
  // Each status line starts a fresh head, so headers of an interim response never reach the final
  // one.
  head = ResponseHead{};
  size_t space = line.find(' ');
  std::string_view version = line.substr(0, space);
  std::string_view rest = space == std::string_view::npos ? "" : line.substr(space + 1);
  int code = 0;
  // Reads up to three leading digits. A missing or non-numeric code leaves status 0.
  for (size_t i = 0; i < 3 && i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
    code = code * 10 + (rest[i] - '0');
  }
  head.status = code;
  if (version.starts_with("HTTP/1")) {
    head.status_text = std::string(rest);  // the reason phrase exactly as the server wrote it
  } else {
    // Status lines other than HTTP/1, such as HTTP/2, carry no reason phrase, so one is built:
    // "HTTP/2 404" gives "404" followed by the phrase HttpStatusPhrase returns, if any.
    head.status_text = std::to_string(code);
    std::string_view phrase = HttpStatusPhrase(code);
    if (!phrase.empty()) head.status_text += " " + std::string(phrase);
  }
}

void finishHead(ResponseHead& head) {
  const std::string* coding = findHeader(head, "Content-Encoding");
  bool coded = coding != nullptr && !trimSpace(*coding).empty() &&
               !HeaderNameEquals(trimSpace(*coding), "identity");
  const std::string* length = findHeader(head, "Content-Length");
  // A coded body is decoded by libcurl, so its delivered size differs from Content-Length. A
  // length is also not trusted when Transfer-Encoding is present.
  if (!coded && length != nullptr && findHeader(head, "Transfer-Encoding") == nullptr) {
    head.content_length = parseLength(*length);
  }
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  // libcurl aborts the transfer when this callback returns anything other than len. Every path
  // that should continue returns len.
  size_t len = size * count;
  if (hop->head_done) return len;  // trailers of a chunked body
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A status line opens a new header block, for example the 200 that follows a 100 Continue.
  if (line.starts_with("HTTP/")) {
    parseStatusLine(line, hop->head);
    hop->saw_status = true;
    return len;
  }
  // Lines seen before any status line of the current block are ignored.
  if (!hop->saw_status) return len;
  if (line.empty()) {
    if (hop->head.status < 200) {  // an interim response; the real one follows
      hop->saw_status = false;
      return len;
    }
    hop->head_done = true;
    finishHead(hop->head);
    const std::string* location = findHeader(hop->head, "Location");
    // A redirect status without a usable Location is delivered as the final response.
    if (isRedirectStatus(hop->head.status) && location != nullptr && !location->empty()) {
      hop->redirect = true;
      return len;
    }
    hop->delivered = true;
    try {
      // An empty std::function means "accept". A false return stops the exchange, and Stream
      // reports that without an error.
      if (*hop->on_head && !(*hop->on_head)(hop->head)) {
        hop->stopped = true;
        return 0;
      }
    } catch (const std::exception& e) {
      // Exceptions must not unwind through libcurl's C code, so the message is stored and the
      // transfer is aborted.
      hop->callback_failure = e.what();
      return 0;
    }
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !hop->head.headers.empty()) {
    auto& value = hop->head.headers.back().second;  // a folded continuation line
    value += " ";
    value += trimSpace(line);
    return len;
  }
  size_t colon = line.find(':');
  // Header lines without a colon are dropped.
  if (colon == std::string_view::npos) return len;
  hop->head.headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(trimSpace(line.substr(colon + 1))));
  return len;
}

size_t onWrite(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  size_t len = size * count;
  if (!hop->delivered) return len;  // a redirect's body, drained so the connection stays usable
  // Covers chunks that libcurl still passes after a stop in the header callback.
  if (hop->stopped) return 0;
  try {
    if (*hop->on_body && !(*hop->on_body)(std::string_view(data, len))) {
      hop->stopped = true;
      return 0;
    }
  } catch (const std::exception& e) {
    hop->callback_failure = e.what();
    return 0;
  }
  return len;
}

bool hasHeader(const std::vector<std::pair<std::string, std::string>>& headers,
               std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return HeaderNameEquals(h.first, name); });
}

}  // namespace

// Owns one easy handle, reused by every exchange. error_buffer is registered with libcurl, so it
// must live as long as the handle performs transfers.
struct HttpClient::Impl {
  HttpClientOptions options;
  CurlPtr curl;
  char error_buffer[CURL_ERROR_SIZE] = {};

  // Runs one round trip. Options are set afresh on every hop; curl_easy_reset keeps the pool of
  // idle connections, which is what makes reuse across exchanges work.
  CURLcode Perform(const std::string& method, const Target& target,
                   const std::vector<std::pair<std::string, std::string>>& headers,
                   const std::optional<std::string>& body, std::chrono::milliseconds remaining,
                   Hop& hop) {
    CURL* c = curl.get();
    curl_easy_reset(c);
    // Cleared so that Cause never reports a message left over from an earlier hop.
    error_buffer[0] = '\0';
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
    // Keeps libcurl from using signals for timeouts, which would interfere with other threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CURLU, target.url.get());
    curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
    // Keeps libcurl itself from using any protocol but HTTP and HTTPS.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed here, hop by hop, so that each hop gets its own proxy, method, body
    // and credential decision; libcurl would keep a custom method and the first hop's proxy.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Asks for HTTP/2 only over TLS. Plain http stays on HTTP/1.1.
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // libcurl sends Accept-Encoding: gzip and decodes the body before onWrite sees it.
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(c, CURLOPT_USERAGENT, kHttpUserAgent.data());
    // Clamped to at least 1 ms, because libcurl treats 0 as "no timeout".
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<int64_t>(1, remaining.count())));
    // Keeps a proxy's CONNECT response out of onHeader, so the only status lines seen are the
    // server's.
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop);
    // A configured file replaces the roots for both the server and any HTTPS proxy. Clearing
    // CAPATH leaves no directory of roots in play.
    if (!options.ca_file.empty()) {
      curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
      curl_easy_setopt(c, CURLOPT_CAPATH, static_cast<char*>(nullptr));
      curl_easy_setopt(c, CURLOPT_PROXY_CAINFO, options.ca_file.c_str());
      curl_easy_setopt(c, CURLOPT_PROXY_CAPATH, static_cast<char*>(nullptr));
    } else {
      UseSharedSystemTrust(c);  // the system's roots, parsed once per process
    }
    // libcurl reads only some of these names itself (never upper-case HTTP_PROXY); an explicit
    // value, empty for "no proxy", takes its own lookup out of play.
    std::string proxy = target.scheme == "https" ? envFirst("HTTPS_PROXY", "https_proxy")
                                                 : envFirst("HTTP_PROXY", "http_proxy");
    std::string no_proxy = envFirst("NO_PROXY", "no_proxy");
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy.c_str());

    if (body) {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      // libcurl does not copy POSTFIELDS. `body` belongs to Stream and outlives the perform call.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
      // Any other method with a body is sent as POST mechanics under a custom verb, for example
      // PUT.
      if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET") {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (method == "POST") {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      // A POST without a body still sends an empty one, with Content-Length: 0.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    } else {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    curl_slist* list = nullptr;
    auto add = [&](const std::string& line) {
      curl_slist* next = curl_slist_append(list, line.c_str());
      // If an append fails, that header is dropped and the list built so far is kept.
      if (next != nullptr) list = next;
    };
    for (const auto& [name, value] : headers) {
      // "Name;" is libcurl's way of sending a header with an empty value; "Name:" would remove it.
      add(value.empty() ? name + ";" : name + ": " + value);
    }
    // Headers libcurl would add on its own: none but Host, User-Agent, Accept-Encoding and
    // Content-Length go out unless the caller asked for them.
    if (!hasHeader(headers, "Accept")) add("Accept:");
    // An empty "Expect:" keeps libcurl from sending Expect: 100-continue on larger bodies.
    if (!hasHeader(headers, "Expect")) add("Expect:");
    if (!hasHeader(headers, "Content-Type")) add("Content-Type:");
    SlistPtr owned(list);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    CURLcode rc = curl_easy_perform(c);
    // Detaches the header list, which `owned` frees on return, and the URL handle, which belongs
    // to a Target, so the reused easy handle keeps no dangling pointers.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    curl_easy_setopt(c, CURLOPT_CURLU, static_cast<CURLU*>(nullptr));
    return rc;
  }

  std::string Cause(CURLcode rc) const {
    std::string_view text(error_buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    // Prefers libcurl's detailed message from error_buffer, with trailing line breaks removed, and
    // falls back to the generic text for the code.
    return text.empty() ? curl_easy_strerror(rc) : std::string(text);
  }
};

// The easy handle is created on the first Stream, not here.
HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

HttpClient::Outcome HttpClient::Stream(const HttpRequest& request,
                                       const std::function<bool(const ResponseHead&)>& on_head,
                                       const std::function<bool(std::string_view)>& on_body) {
  // Failures before any response carry no head.
  auto fail = [](std::string text) { return Outcome{std::nullopt, Error(std::move(text))}; };
  auto parsed = parseTarget(request.method, request.url);
  if (!parsed) return Outcome{std::nullopt, parsed.error()};
  // A method must be a valid token, the same rule used for header names.
  if (!http_util::IsHeaderName(request.method)) {
    return fail("invalid method " + QuoteText(request.method));
  }
  for (const auto& [name, value] : request.headers) {
    if (!http_util::IsHeaderName(name) || !http_util::IsHeaderValue(value)) {
      return fail(TransportErrorText(request.method, request.url,
                                     "invalid header field " + QuoteText(name)));
    }
  }
  if (!ensureCurlGlobal()) {
    return fail(TransportErrorText(request.method, request.url, "libcurl initialisation failed"));
  }
  if (!impl_->curl) impl_->curl.reset(curl_easy_init());
  if (!impl_->curl) {
    return fail(TransportErrorText(request.method, request.url, "cannot create a transfer"));
  }

  // One deadline, on the steady clock, spans every hop and redirect of the exchange.
  const auto deadline = std::chrono::steady_clock::now() + impl_->options.timeout;
  Target target = std::move(*parsed);
  const std::string origin_host = target.host;
  std::string method = request.method;
  std::optional<std::string> body = request.body;
  std::vector<std::pair<std::string, std::string>> headers = request.headers;
  for (long redirects = 0;; ++redirects) {
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Time ran out between hops. This is reported with libcurl's own timeout text.
    if (remaining.count() <= 0) {
      return fail(
          TransportErrorText(method, target.text, curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)));
    }
    std::vector<std::pair<std::string, std::string>> hop_headers;
    // Credentials are judged against the host of the first address, not the previous hop's host.
    bool carry = http_util::MayCarryCredentials(origin_host, target.host);
    for (const auto& h : headers) {
      if (carry || !http_util::IsCredentialHeader(h.first)) hop_headers.push_back(h);
    }
    Hop hop;
    hop.on_head = &on_head;
    hop.on_body = &on_body;
    CURLcode rc = impl_->Perform(method, target, hop_headers, body, remaining, hop);

    Outcome outcome;
    // A head is returned only if it was handed to on_head, even when an error follows.
    if (hop.delivered) outcome.head = hop.head;
    if (hop.callback_failure) {
      outcome.error = Error(
          TransportErrorText(method, target.text, "callback failed: " + *hop.callback_failure));
      return outcome;
    }
    // A stop asked for by a callback ends the exchange without an error, even though rc reports
    // the aborted transfer.
    if (hop.stopped) return outcome;
    if (rc != CURLE_OK) {
      outcome.error = Error(TransportErrorText(method, target.text, impl_->Cause(rc)));
      return outcome;
    }
    if (!hop.redirect) {
      // libcurl finished without any final header block reaching on_head.
      if (!hop.delivered) {
        outcome.error = Error(TransportErrorText(method, target.text, "no response received"));
      }
      return outcome;
    }

    // Cannot be null: `redirect` is set only when a non-empty Location is present.
    auto next = resolveLocation(target, *findHeader(hop.head, "Location"));
    if (!next) return fail(TransportErrorText(method, target.text, next.error().message()));
    // The check runs after the redirect is resolved. With kHttpMaxRedirects at 10, ten redirects
    // are followed and the eleventh fails, naming its target.
    if (redirects == kHttpMaxRedirects) {
      return fail(TransportErrorText(
          method, next->text,
          "Maximum (" + std::to_string(kHttpMaxRedirects) + ") redirects followed"));
    }
    if (next->scheme != "http" && next->scheme != "https") {
      return fail(TransportErrorText(method, next->text,
                                     "unsupported protocol scheme " + QuoteText(next->scheme)));
    }
    if (impl_->options.https_only_redirects && next->scheme != "https") {
      return fail(
          TransportErrorText(method, next->text, "redirect to a non-https address refused"));
    }
    int status = hop.head.status;
    // For 301, 302 and 303, any method other than GET or HEAD becomes GET, without its body or
    // content headers. For 307 and 308, the method and body are kept.
    if ((status == 301 || status == 302 || status == 303) && method != "GET" && method != "HEAD") {
      method = "GET";
      body.reset();
      std::erase_if(headers, [](const auto& h) {
        return HeaderNameEquals(h.first, "Content-Type") ||
               HeaderNameEquals(h.first, "Content-Length");
      });
    }
    target = std::move(*next);
  }
}

ErrorOr<HttpClient::Response> HttpClient::Do(const HttpRequest& request, size_t max_body) {
  Response response;
  Outcome outcome = Stream(
      request,
      [&](const ResponseHead& head) {
        response.head = head;
        // With max_body 0, the head alone is taken, and the exchange stops before any body.
        return max_body > 0;
      },
      [&](std::string_view chunk) {
        // The body never exceeds max_body, because the exchange stops once it reaches the limit,
        // so this never underflows. substr trims the chunk that crosses the limit.
        size_t room = max_body - response.body.size();
        response.body.append(chunk.substr(0, room));
        return response.body.size() < max_body;
      });
  // Without a head there is no response, only an error.
  if (!outcome.head) {
    return std::unexpected(outcome.error ? *outcome.error : Error("no response received"));
  }
  // A head with a later failure still returns the response, with the failure kept in body_error. A
  // body cut at max_body stops the exchange and sets no body_error.
  response.body_error = std::move(outcome.error);
  return response;
}

ErrorOr<UrlParts> ParseUrl(std::string_view url) {
  UrlPtr handle(curl_url());
  if (!handle) return std::unexpected(Error("out of memory"));
  std::string text(url);
  CURLUcode rc = CURLUE_MALFORMED_INPUT;
  if (url.find('\0') == std::string_view::npos) {
    rc = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), kUrlFlags);
  }
  if (rc != CURLUE_OK) {
    return std::unexpected(Error("parse " + QuoteText(url) + ": " + curl_url_strerror(rc)));
  }
  // Unlike parseTarget, no scheme is required to be http or https.
  return UrlParts{lowerAscii(urlPart(handle.get(), CURLUPART_SCHEME)),
                  bareHost(urlPart(handle.get(), CURLUPART_HOST))};
}

}  // namespace velm
