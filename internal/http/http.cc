#include "internal/http/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <exception>

#include "internal/http/http_curl.h"
#include "internal/http/http_gzip.h"
#include "internal/http/http_util.h"
#include "internal/platform/format.h"
#include "internal/platform/text.h"

namespace velm {
namespace {

using http_curl::CurlFunctions;
using http_util::HeaderNameEquals;
using http_util::RedactUrl;
using http_util::TransportErrorText;

// Owners of libcurl's objects; each keeps the table its object came from.
struct CurlDeleter {
  const CurlFunctions* lib;
  void operator()(CURL* c) const { lib->easy_cleanup(c); }
};
struct SlistDeleter {
  const CurlFunctions* lib;
  void operator()(curl_slist* l) const { lib->slist_free_all(l); }
};
struct UrlDeleter {
  const CurlFunctions* lib;
  void operator()(CURLU* u) const { lib->url_cleanup(u); }
};
struct CurlStringDeleter {
  const CurlFunctions* lib;
  void operator()(char* s) const { lib->free(s); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

constexpr unsigned kUrlFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS;

// How long a client's parsed trust roots serve its new connections before the files are read
// again, so that an update of the system's roots reaches a long-running service.
constexpr long kCaCacheSeconds = 24 * 60 * 60;

std::string urlPart(const CurlFunctions& lib, CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  if (lib.url_get(url, part, &raw, 0) != CURLUE_OK || raw == nullptr) return "";
  CurlString owned(raw, {&lib});
  return std::string(raw);
}

std::string bareHost(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return AsciiLower(host);
}

// One address the client is about to fetch. The parsed handle is what libcurl connects to, so the
// host compared for credentials is the host actually contacted.
struct Target {
  UrlPtr url;
  std::string text;  // as the caller gave it, or as resolved from a Location header
  std::string scheme;
  std::string host;
};

void fillParts(const CurlFunctions& lib, Target& t) {
  t.scheme = AsciiLower(urlPart(lib, t.url.get(), CURLUPART_SCHEME));
  t.host = bareHost(urlPart(lib, t.url.get(), CURLUPART_HOST));
}

// Parses the first address of an exchange. A missing or non-HTTP scheme reads like a transport
// failure; any other malformed address is a parse error.
ErrorOr<Target> parseTarget(const CurlFunctions& lib, std::string_view method,
                            std::string_view text) {
  Target t{.url = UrlPtr(lib.url(), {&lib}), .text = std::string(text), .scheme = {}, .host = {}};
  if (!t.url) return std::unexpected(Error("out of memory"));
  CURLUcode rc = CURLUE_MALFORMED_INPUT;
  if (text.find('\0') == std::string_view::npos) {
    // Errors keep quoting the address as the caller wrote it; the escaped form is what is asked.
    const std::string escaped = http_util::EscapeRequestTarget(text);
    rc = lib.url_set(t.url.get(), CURLUPART_URL, escaped.c_str(), kUrlFlags);
  }
  if (rc == CURLUE_BAD_SCHEME) {
    return std::unexpected(
        Error(TransportErrorText(method, text, "unsupported protocol scheme \"\"")));
  }
  if (rc != CURLUE_OK) {
    return std::unexpected(Error("parse " + Quote(RedactUrl(text)) + ": " + lib.url_strerror(rc)));
  }
  fillParts(lib, t);
  if (t.scheme != "http" && t.scheme != "https") {
    return std::unexpected(
        Error(TransportErrorText(method, text, "unsupported protocol scheme " + Quote(t.scheme))));
  }
  return t;
}

// Resolves a Location header against the address that answered with it.
ErrorOr<Target> resolveLocation(const CurlFunctions& lib, const Target& from,
                                const std::string& location) {
  Target t{
      .url = UrlPtr(lib.url_dup(from.url.get()), {&lib}), .text = {}, .scheme = {}, .host = {}};
  if (!t.url) return std::unexpected(Error("out of memory"));
  CURLUcode rc = CURLUE_MALFORMED_INPUT;
  if (location.find('\0') == std::string::npos) {
    rc = lib.url_set(t.url.get(), CURLUPART_URL, http_util::EscapeRequestTarget(location).c_str(),
                     kUrlFlags);
  }
  if (rc != CURLUE_OK) {
    return std::unexpected(Error("invalid redirect location " + Quote(RedactUrl(location)) + ": " +
                                 lib.url_strerror(rc)));
  }
  t.text = urlPart(lib, t.url.get(), CURLUPART_URL);
  fillParts(lib, t);
  return t;
}

// The first non-empty value among the names, in order.
std::string envFirst(const char* a, const char* b) {
  for (const char* name : {a, b}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<uint64_t> parseLength(std::string_view s) {
  s = TrimSpacesAndTabs(s);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (v > (UINT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

const std::string* findHeader(const ResponseHead& head, std::string_view name) {
  for (const auto& [n, v] : head.headers) {
    if (HeaderNameEquals(n, name)) return &v;
  }
  return nullptr;
}

// The state of one request/response round trip, shared with libcurl's callbacks.
struct Hop {
  const std::function<bool(const ResponseHead&)>* on_head = nullptr;
  const std::function<bool(std::string_view)>* on_body = nullptr;
  ResponseHead head;
  bool saw_status = false;  // a status line of the current header block was seen
  bool head_done = false;   // the final header block ended
  bool redirect = false;    // the response will be followed, its body drained
  bool delivered = false;   // on_head was called
  bool stopped = false;     // a callback asked to stop
  std::optional<std::string> callback_failure;
  std::optional<GzipDecoder> gzip;  // a gzip-coded body is decoded on its way to on_body
  std::optional<Error> decode_failure;
};

// True when the reply's content codings are gzip alone ("x-gzip" is its old name). Other codings
// (deflate, br, unknown ones, or gzip combined with another) are delivered as they came.
bool isGzipCoded(const ResponseHead& head) {
  std::vector<std::string_view> codings;
  for (const auto& [name, value] : head.headers) {
    if (!HeaderNameEquals(name, "Content-Encoding")) continue;
    std::string_view list = value;
    while (!list.empty()) {
      size_t comma = list.find(',');
      std::string_view coding = TrimSpacesAndTabs(list.substr(0, comma));
      if (!coding.empty() && !HeaderNameEquals(coding, "identity")) codings.push_back(coding);
      list = comma == std::string_view::npos ? "" : list.substr(comma + 1);
    }
  }
  return codings.size() == 1 &&
         (HeaderNameEquals(codings[0], "gzip") || HeaderNameEquals(codings[0], "x-gzip"));
}

void parseStatusLine(std::string_view line, ResponseHead& head) {
  head = ResponseHead{};
  size_t space = line.find(' ');
  std::string_view version = line.substr(0, space);
  std::string_view rest = space == std::string_view::npos ? "" : line.substr(space + 1);
  int code = 0;
  for (size_t i = 0; i < 3 && i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
    code = code * 10 + (rest[i] - '0');
  }
  head.status = code;
  if (version.starts_with("HTTP/1")) {
    head.status_text = std::string(rest);  // the reason phrase exactly as the server wrote it
  } else {
    head.status_text = std::to_string(code);
    std::string_view phrase = HttpStatusPhrase(code);
    if (!phrase.empty()) head.status_text += " " + std::string(phrase);
  }
}

void finishHead(ResponseHead& head) {
  // The declared length of a gzip body counts compressed bytes, not what the reader receives.
  const std::string* length = findHeader(head, "Content-Length");
  if (!isGzipCoded(head) && length != nullptr && findHeader(head, "Transfer-Encoding") == nullptr) {
    head.content_length = parseLength(*length);
  }
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  size_t len = size * count;
  if (hop->head_done) return len;  // trailers of a chunked body
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    parseStatusLine(line, hop->head);
    hop->saw_status = true;
    return len;
  }
  if (!hop->saw_status) return len;
  if (line.empty()) {
    if (hop->head.status < 200) {  // an interim response; the real one follows
      hop->saw_status = false;
      return len;
    }
    hop->head_done = true;
    finishHead(hop->head);
    const std::string* location = findHeader(hop->head, "Location");
    if (isRedirectStatus(hop->head.status) && location != nullptr && !location->empty()) {
      hop->redirect = true;
      return len;
    }
    hop->delivered = true;
    if (isGzipCoded(hop->head)) hop->gzip.emplace();
    try {
      if (*hop->on_head && !(*hop->on_head)(hop->head)) {
        hop->stopped = true;
        return 0;
      }
    } catch (const std::exception& e) {
      hop->callback_failure = e.what();
      return 0;
    }
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !hop->head.headers.empty()) {
    auto& value = hop->head.headers.back().second;  // a folded continuation line
    value += " ";
    value += TrimSpacesAndTabs(line);
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  hop->head.headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(TrimSpacesAndTabs(line.substr(colon + 1))));
  return len;
}

size_t onWrite(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  size_t len = size * count;
  if (!hop->delivered) return len;  // a redirect's body, drained so the connection stays usable
  if (hop->stopped) return 0;
  try {
    bool more = true;
    if (hop->gzip) {
      auto decoded = hop->gzip->Feed(std::string_view(data, len), [hop](std::string_view piece) {
        return !*hop->on_body || (*hop->on_body)(piece);
      });
      if (!decoded) {
        hop->decode_failure = decoded.error();
        return 0;
      }
      more = *decoded;
    } else if (*hop->on_body) {
      more = (*hop->on_body)(std::string_view(data, len));
    }
    if (!more) {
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

struct HttpClient::Impl {
  HttpClientOptions options;
  std::string pinned_keys;  // options.pinned_public_keys as libcurl takes them: joined by ';'
  const CurlFunctions* lib = nullptr;  // set before the first exchange
  CurlPtr curl{nullptr, {nullptr}};
  // libcurl was built with a CA bundle of the system's roots (not with a CA directory alone).
  bool system_bundle_known = false;
  char error_buffer[CURL_ERROR_SIZE] = {};

  // Runs one round trip. Options are set afresh on every hop; curl_easy_reset keeps the pool of
  // idle connections, which is what makes reuse across exchanges work.
  CURLcode Perform(const std::string& method, const Target& target,
                   const std::vector<std::pair<std::string, std::string>>& headers,
                   const std::optional<std::string>& body, std::chrono::milliseconds remaining,
                   Hop& hop) {
    CURL* c = curl.get();
    lib->easy_reset(c);
    error_buffer[0] = '\0';
    lib->easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
    lib->easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    lib->easy_setopt(c, CURLOPT_CURLU, target.url.get());
    lib->easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
    lib->easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed here, hop by hop, so that each hop gets its own proxy, method, body
    // and credential decision; libcurl would keep a custom method and the first hop's proxy.
    lib->easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    lib->easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    lib->easy_setopt(c, CURLOPT_USERAGENT, kHttpUserAgent.data());
    lib->easy_setopt(c, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<int64_t>(1, remaining.count())));
    lib->easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    lib->easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    lib->easy_setopt(c, CURLOPT_HEADERDATA, &hop);
    lib->easy_setopt(c, CURLOPT_WRITEFUNCTION, onWrite);
    lib->easy_setopt(c, CURLOPT_WRITEDATA, &hop);
    // Checked by libcurl on every handshake, resumed ones included, after the usual checks.
    if (!pinned_keys.empty()) lib->easy_setopt(c, CURLOPT_PINNEDPUBLICKEY, pinned_keys.c_str());
    // libcurl keeps the parsed roots in this handle for a day and checks every new connection
    // against them, but only when they come from a CA file alone: with a CA directory (which
    // Debian's build sets by default) it parses the whole bundle again for every connection. The
    // system's roots are therefore taken from libcurl's own bundle alone, which holds them all.
    if (!options.ca_file.empty()) {
      lib->easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
      lib->easy_setopt(c, CURLOPT_PROXY_CAINFO, options.ca_file.c_str());
    }
    if (!options.ca_file.empty() || system_bundle_known) {
      lib->easy_setopt(c, CURLOPT_CAPATH, static_cast<char*>(nullptr));
      lib->easy_setopt(c, CURLOPT_PROXY_CAPATH, static_cast<char*>(nullptr));
    }
    lib->easy_setopt(c, CURLOPT_CA_CACHE_TIMEOUT, kCaCacheSeconds);
    // libcurl reads only some of these names itself (never upper-case HTTP_PROXY); an explicit
    // value, empty for "no proxy", takes its own lookup out of play.
    // A loopback address is never proxied: it names this machine, which a proxy cannot reach,
    // and a plain-http exchange would cross the network in clear text.
    std::string proxy;
    if (!http_util::IsLoopbackHost(target.host)) {
      proxy = target.scheme == "https" ? envFirst("HTTPS_PROXY", "https_proxy")
                                       : envFirst("HTTP_PROXY", "http_proxy");
    }
    std::string no_proxy = envFirst("NO_PROXY", "no_proxy");
    lib->easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
    lib->easy_setopt(c, CURLOPT_NOPROXY, no_proxy.c_str());

    if (body) {
      lib->easy_setopt(c, CURLOPT_POST, 1L);
      lib->easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      lib->easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
      if (method != "POST") lib->easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET") {
      lib->easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      lib->easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (method == "POST") {
      lib->easy_setopt(c, CURLOPT_POST, 1L);
      lib->easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      lib->easy_setopt(c, CURLOPT_POSTFIELDS, "");
    } else {
      lib->easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    curl_slist* list = nullptr;
    auto add = [&](const std::string& line) {
      curl_slist* next = lib->slist_append(list, line.c_str());
      if (next != nullptr) list = next;
    };
    // gzip is asked for here, not through libcurl's own decoding, which would also decode
    // deflate and br and fail on codings it does not know; onWrite decodes gzip alone.
    if (!hasHeader(headers, "Accept-Encoding")) add("Accept-Encoding: gzip");
    for (const auto& [name, value] : headers) {
      // "Name;" is libcurl's way of sending a header with an empty value; "Name:" would remove it.
      add(value.empty() ? name + ";" : name + ": " + value);
    }
    // Headers libcurl would add on its own: none but Host, User-Agent and Content-Length go out
    // unless the caller asked for them.
    if (!hasHeader(headers, "Accept")) add("Accept:");
    if (!hasHeader(headers, "Expect")) add("Expect:");
    if (!hasHeader(headers, "Content-Type")) add("Content-Type:");
    SlistPtr owned(list, {lib});
    lib->easy_setopt(c, CURLOPT_HTTPHEADER, list);
    CURLcode rc = lib->easy_perform(c);
    lib->easy_setopt(c, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    lib->easy_setopt(c, CURLOPT_CURLU, static_cast<CURLU*>(nullptr));
    return rc;
  }

  std::string Cause(CURLcode rc) const {
    std::string_view text(error_buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    return text.empty() ? lib->easy_strerror(rc) : std::string(text);
  }
};

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  for (const std::string& pin : impl_->options.pinned_public_keys) {
    if (!impl_->pinned_keys.empty()) impl_->pinned_keys += ';';
    impl_->pinned_keys += pin;
  }
}
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

HttpClient::Outcome HttpClient::Stream(const HttpRequest& request,
                                       const std::function<bool(const ResponseHead&)>& on_head,
                                       const std::function<bool(std::string_view)>& on_body) {
  auto fail = [](std::string text) { return Outcome{std::nullopt, Error(std::move(text))}; };
  auto lib = http_curl::Curl();
  if (!lib) return fail(TransportErrorText(request.method, request.url, lib.error().message()));
  impl_->lib = *lib;
  auto parsed = parseTarget(**lib, request.method, request.url);
  if (!parsed) return Outcome{std::nullopt, parsed.error()};
  if (!http_util::IsHeaderName(request.method)) {
    return fail("invalid method " + Quote(request.method));
  }
  for (const auto& [name, value] : request.headers) {
    if (!http_util::IsHeaderName(name) || !http_util::IsHeaderValue(value)) {
      return fail(
          TransportErrorText(request.method, request.url, "invalid header field " + Quote(name)));
    }
  }
  if (!impl_->curl) {
    impl_->curl = CurlPtr((*lib)->easy_init(), {*lib});
    if (!impl_->curl) {
      return fail(TransportErrorText(request.method, request.url, "cannot create a transfer"));
    }
    char* bundle = nullptr;
    (*lib)->easy_getinfo(impl_->curl.get(), CURLINFO_CAINFO, &bundle);
    impl_->system_bundle_known = bundle != nullptr;
  }

  const auto deadline = std::chrono::steady_clock::now() + impl_->options.timeout;
  Target target = std::move(*parsed);
  const std::string origin_host = target.host;
  std::string method = request.method;
  std::optional<std::string> body = request.body;
  std::vector<std::pair<std::string, std::string>> headers = request.headers;
  for (long redirects = 0;; ++redirects) {
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) {
      return fail(
          TransportErrorText(method, target.text, (*lib)->easy_strerror(CURLE_OPERATION_TIMEDOUT)));
    }
    std::vector<std::pair<std::string, std::string>> hop_headers;
    bool carry = http_util::MayCarryCredentials(origin_host, target.host);
    for (const auto& h : headers) {
      if (carry || !http_util::IsCredentialHeader(h.first)) hop_headers.push_back(h);
    }
    Hop hop;
    hop.on_head = &on_head;
    hop.on_body = &on_body;
    CURLcode rc = impl_->Perform(method, target, hop_headers, body, remaining, hop);

    Outcome outcome;
    if (hop.delivered) outcome.head = hop.head;
    if (hop.callback_failure) {
      outcome.error = Error(
          TransportErrorText(method, target.text, "callback failed: " + *hop.callback_failure));
      return outcome;
    }
    if (hop.decode_failure) {
      outcome.error = Error(TransportErrorText(method, target.text, hop.decode_failure->message()));
      return outcome;
    }
    if (hop.stopped) return outcome;
    if (rc != CURLE_OK) {
      outcome.error = Error(TransportErrorText(method, target.text, impl_->Cause(rc)));
      return outcome;
    }
    if (hop.gzip) {
      if (auto st = hop.gzip->Finish(); !st) {
        outcome.error = Error(TransportErrorText(method, target.text, st.error().message()));
        return outcome;
      }
    }
    if (!hop.redirect) {
      if (!hop.delivered) {
        outcome.error = Error(TransportErrorText(method, target.text, "no response received"));
      }
      return outcome;
    }

    auto next = resolveLocation(**lib, target, *findHeader(hop.head, "Location"));
    if (!next) return fail(TransportErrorText(method, target.text, next.error().message()));
    if (redirects == kHttpMaxRedirects) {
      return fail(TransportErrorText(
          method, next->text,
          "Maximum (" + std::to_string(kHttpMaxRedirects) + ") redirects followed"));
    }
    if (next->scheme != "http" && next->scheme != "https") {
      return fail(TransportErrorText(method, next->text,
                                     "unsupported protocol scheme " + Quote(next->scheme)));
    }
    if (impl_->options.https_only_redirects && next->scheme != "https") {
      return fail(
          TransportErrorText(method, next->text, "redirect to a non-https address refused"));
    }
    if (impl_->options.plain_redirects_only_to_loopback && next->scheme != "https" &&
        !http_util::IsLoopbackHost(next->host)) {
      return fail(TransportErrorText(method, next->text,
                                     "redirect to a plain-http address off this machine refused"));
    }
    if (impl_->options.redirects_only_to_same_host && next->host != origin_host) {
      return fail(TransportErrorText(method, next->text, "redirect to another host refused"));
    }
    int status = hop.head.status;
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
        return max_body > 0;
      },
      [&](std::string_view chunk) {
        size_t room = max_body - response.body.size();
        response.body.append(chunk.substr(0, room));
        return response.body.size() < max_body;
      });
  if (!outcome.head) {
    return std::unexpected(outcome.error ? *outcome.error : Error("no response received"));
  }
  response.body_error = std::move(outcome.error);
  return response;
}

ErrorOr<UrlParts> ParseUrl(std::string_view url) {
  auto lib = http_curl::Curl();
  if (!lib) return std::unexpected(lib.error());
  UrlPtr handle((*lib)->url(), {*lib});
  if (!handle) return std::unexpected(Error("out of memory"));
  std::string text = http_util::EscapeRequestTarget(url);
  CURLUcode rc = CURLUE_MALFORMED_INPUT;
  if (url.find('\0') == std::string_view::npos) {
    rc = (*lib)->url_set(handle.get(), CURLUPART_URL, text.c_str(), kUrlFlags);
  }
  if (rc != CURLUE_OK) {
    return std::unexpected(
        Error("parse " + Quote(RedactUrl(url)) + ": " + (*lib)->url_strerror(rc)));
  }
  return UrlParts{AsciiLower(urlPart(**lib, handle.get(), CURLUPART_SCHEME)),
                  bareHost(urlPart(**lib, handle.get(), CURLUPART_HOST))};
}

}  // namespace velm
