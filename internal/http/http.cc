#include "internal/http/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>

#include "internal/http/http_curl.h"
#include "internal/http/http_response.h"
#include "internal/http/http_url.h"
#include "internal/http/http_util.h"
#include "internal/platform/format.h"

namespace velm {
namespace {

using http_curl::CurlFunctions;
using http_curl::CurlPtr;
using http_curl::SlistPtr;
using http_response::FindHeader;
using http_response::Hop;
using http_url::Target;
using http_util::HeaderNameEquals;
using http_util::TransportErrorText;
using Headers = std::vector<std::pair<std::string, std::string>>;

// How long a client's parsed trust roots serve its new connections before the files are read
// again, so that an update of the system's roots reaches a long-running service.
constexpr long kCaCacheSeconds = 24 * 60 * 60;

HttpClient::Outcome failed(std::string text) {
  return HttpClient::Outcome{std::nullopt, Error(std::move(text))};
}

// The first non-empty value among the names, in order.
std::string envFirst(const char* a, const char* b) {
  for (const char* name : {a, b}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

// The proxy for one hop, empty for none. libcurl reads only some of these names itself (never
// upper-case HTTP_PROXY); an explicit value, empty for "no proxy", takes its own lookup out of
// play. A loopback address is never proxied: it names this machine, which a proxy cannot reach,
// and a plain-http exchange would cross the network in clear text.
std::string proxyFor(const Target& target) {
  if (http_util::IsLoopbackHost(target.host)) return "";
  return target.scheme == "https" ? envFirst("HTTPS_PROXY", "https_proxy")
                                  : envFirst("HTTP_PROXY", "http_proxy");
}

bool hasHeader(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return HeaderNameEquals(h.first, name); });
}

// The header lines of one hop as libcurl takes them: the caller's, and those that keep libcurl
// from adding its own.
SlistPtr headerList(const CurlFunctions& lib, const Headers& headers) {
  SlistPtr list(nullptr, {&lib});
  auto add = [&](const std::string& line) {
    // The head of the list comes back: a new one for the first line, the same one after.
    curl_slist* next = lib.slist_append(list.get(), line.c_str());
    if (next != nullptr) {
      (void)list.release();
      list.reset(next);
    }
  };
  // gzip is asked for here, not through libcurl's own decoding, which would also decode
  // deflate and br and fail on codings it does not know; OnWrite decodes gzip alone.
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
  return list;
}

// The headers that go to `to_host`: credentials only to the first address's host or one of its
// subdomains.
Headers hopHeaders(const Headers& headers, std::string_view origin_host, std::string_view to_host) {
  Headers out;
  bool carry = http_util::MayCarryCredentials(origin_host, to_host);
  for (const auto& h : headers) {
    if (carry || !http_util::IsCredentialHeader(h.first)) out.push_back(h);
  }
  return out;
}

// Why a redirect to `next`, after `redirects` followed ones, is not followed; nothing when it is.
std::optional<std::string> redirectRefusal(const HttpClientOptions& options, long redirects,
                                           std::string_view origin_host, const Target& next) {
  if (redirects == kHttpMaxRedirects) {
    return "Maximum (" + std::to_string(kHttpMaxRedirects) + ") redirects followed";
  }
  if (next.scheme != "http" && next.scheme != "https") {
    return "unsupported protocol scheme " + Quote(next.scheme);
  }
  if (options.https_only_redirects && next.scheme != "https") {
    return "redirect to a non-https address refused";
  }
  if (options.plain_redirects_only_to_loopback && next.scheme != "https" &&
      !http_util::IsLoopbackHost(next.host)) {
    return "redirect to a plain-http address off this machine refused";
  }
  if (options.redirects_only_to_same_host && next.host != origin_host) {
    return "redirect to another host refused";
  }
  return std::nullopt;
}

// 301, 302 and 303 turn a request other than GET or HEAD into a GET without body; 307 and 308
// resend it as it was.
void rewriteForRedirect(int status, std::string& method, std::optional<std::string>& body,
                        Headers& headers) {
  if ((status == 301 || status == 302 || status == 303) && method != "GET" && method != "HEAD") {
    method = "GET";
    body.reset();
    std::erase_if(headers, [](const auto& h) {
      return HeaderNameEquals(h.first, "Content-Type") ||
             HeaderNameEquals(h.first, "Content-Length");
    });
  }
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

  // Loads libcurl, checks the request and makes the transfer handle on the first exchange.
  // Returns the first address.
  ErrorOr<Target> Start(const HttpRequest& request) {
    auto loaded = http_curl::Curl();
    if (!loaded) {
      return std::unexpected(
          Error(TransportErrorText(request.method, request.url, loaded.error().message())));
    }
    lib = *loaded;
    auto target = http_url::ParseTarget(*lib, request.method, request.url);
    if (!target) return target;
    if (!http_util::IsHeaderName(request.method)) {
      return std::unexpected(Error("invalid method " + Quote(request.method)));
    }
    for (const auto& [name, value] : request.headers) {
      if (!http_util::IsHeaderName(name) || !http_util::IsHeaderValue(value)) {
        return std::unexpected(Error(TransportErrorText(request.method, request.url,
                                                        "invalid header field " + Quote(name))));
      }
    }
    if (!curl) {
      curl = CurlPtr(lib->easy_init(), {lib});
      if (!curl) {
        return std::unexpected(
            Error(TransportErrorText(request.method, request.url, "cannot create a transfer")));
      }
      char* bundle = nullptr;
      lib->easy_getinfo(curl.get(), CURLINFO_CAINFO, &bundle);
      system_bundle_known = bundle != nullptr;
    }
    return target;
  }

  // Sets every option of one hop but its method, body and headers: transfer, protocol, TLS and
  // proxy.
  void SetOptions(CURL* c, const Target& target, std::chrono::milliseconds remaining, Hop& hop) {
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
    lib->easy_setopt(c, CURLOPT_HEADERFUNCTION, http_response::OnHeader);
    lib->easy_setopt(c, CURLOPT_HEADERDATA, &hop);
    lib->easy_setopt(c, CURLOPT_WRITEFUNCTION, http_response::OnWrite);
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
    // libcurl copies both texts.
    lib->easy_setopt(c, CURLOPT_PROXY, proxyFor(target).c_str());
    lib->easy_setopt(c, CURLOPT_NOPROXY, envFirst("NO_PROXY", "no_proxy").c_str());
  }

  // Sets the method and, if any, the body, which libcurl reads from `body` itself while it sends.
  void SetMethod(CURL* c, const std::string& method, const std::optional<std::string>& body) {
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
  }

  // Runs one round trip. Options are set afresh on every hop; curl_easy_reset keeps the pool of
  // idle connections, which is what makes reuse across exchanges work.
  CURLcode Perform(const std::string& method, const Target& target, const Headers& headers,
                   const std::optional<std::string>& body, std::chrono::milliseconds remaining,
                   Hop& hop) {
    CURL* c = curl.get();
    lib->easy_reset(c);
    SetOptions(c, target, remaining, hop);
    SetMethod(c, method, body);
    SlistPtr list = headerList(*lib, headers);
    lib->easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    CURLcode rc = lib->easy_perform(c);
    lib->easy_setopt(c, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    lib->easy_setopt(c, CURLOPT_CURLU, static_cast<CURLU*>(nullptr));
    return rc;
  }

  std::string Cause(CURLcode rc) const {
    std::string_view text = http_util::WithoutLineEnd(error_buffer);
    return text.empty() ? lib->easy_strerror(rc) : std::string(text);
  }

  // How the exchange ends after a hop to `url`; nothing when the hop was a redirect to follow.
  std::optional<Outcome> Ending(const Hop& hop, CURLcode rc, const std::string& method,
                                const std::string& url) const {
    Outcome outcome;
    if (hop.delivered) outcome.head = hop.head;
    if (hop.callback_failure) {
      outcome.error =
          Error(TransportErrorText(method, url, "callback failed: " + *hop.callback_failure));
    } else if (hop.decode_failure) {
      outcome.error = Error(TransportErrorText(method, url, hop.decode_failure->message()));
    } else if (hop.stopped) {
      // the caller's callback declined the rest: not an error
    } else if (rc != CURLE_OK) {
      outcome.error = Error(TransportErrorText(method, url, Cause(rc)));
    } else if (auto st = hop.gzip ? hop.gzip->Finish() : Ok(); !st) {
      outcome.error = Error(TransportErrorText(method, url, st.error().message()));
    } else if (hop.redirect) {
      return std::nullopt;
    } else if (!hop.delivered) {
      outcome.error = Error(TransportErrorText(method, url, "no response received"));
    }
    return outcome;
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
  auto first = impl_->Start(request);
  if (!first) return Outcome{std::nullopt, first.error()};
  const CurlFunctions& lib = *impl_->lib;
  const auto deadline = std::chrono::steady_clock::now() + impl_->options.timeout;
  Target target = std::move(*first);
  const std::string origin_host = target.host;
  std::string method = request.method;
  std::optional<std::string> body = request.body;
  Headers headers = request.headers;
  for (long redirects = 0;; ++redirects) {
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) {
      return failed(
          TransportErrorText(method, target.text, lib.easy_strerror(CURLE_OPERATION_TIMEDOUT)));
    }
    Hop hop;
    hop.on_head = &on_head;
    hop.on_body = &on_body;
    CURLcode rc = impl_->Perform(method, target, hopHeaders(headers, origin_host, target.host),
                                 body, remaining, hop);
    if (auto ending = impl_->Ending(hop, rc, method, target.text)) return std::move(*ending);

    auto next = http_url::ResolveLocation(lib, target, *FindHeader(hop.head, "Location"));
    if (!next) return failed(TransportErrorText(method, target.text, next.error().message()));
    if (auto refusal = redirectRefusal(impl_->options, redirects, origin_host, *next)) {
      return failed(TransportErrorText(method, next->text, *refusal));
    }
    rewriteForRedirect(hop.head.status, method, body, headers);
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

}  // namespace velm
