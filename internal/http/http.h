// The agent's HTTP(S) client: one reused connection pool per client, one time-out for the whole
// exchange, gzip asked for and decoded, redirects followed, proxies taken from the environment.
// libcurl does the work; it is loaded on the first exchange or URL check (see http_curl.h).
//
//   HttpClient client({.timeout = std::chrono::seconds(30)});
//   auto response = client.Do({.method = "GET", .url = "https://mgmt.example/api/v1/x"});
//   if (!response) return std::unexpected(response.error());  // `Get "https://...": <cause>`
//   // response->head.status_text == "200 OK", response->body holds the decoded bytes
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/error.h"

namespace velm {

// The User-Agent sent with every request; callers set no user agent of their own.
inline constexpr std::string_view kHttpUserAgent = "velm-http/1";

// Redirects followed before the exchange fails.
inline constexpr long kHttpMaxRedirects = 10;

struct HttpRequest {
  std::string method{};  // "GET", "POST", ... (upper case)
  std::string url{};     // absolute http:// or https:// address
  // Sent in this order, names as given. The client adds Host, User-Agent, Accept-Encoding and,
  // with a body, Content-Length; it sends no Content-Type of its own.
  std::vector<std::pair<std::string, std::string>> headers{};
  // Absent: no body at all. Present (even empty): sent with its Content-Length.
  std::optional<std::string> body{};
};

struct ResponseHead {
  int status = 0;
  // Code and reason phrase as received on the final status line ("404 Not Found", odd bytes kept);
  // for HTTP/2, which has no reason phrase, the standard phrase of the code.
  std::string status_text{};
  // The declared length of the body; absent when none was declared or the body is gzip-coded
  // (its decoded size is unknown until read). A body in another content coding is delivered as
  // it came, so its declared length stands.
  std::optional<uint64_t> content_length{};
  // Header fields of the final response in the order received, names as received.
  std::vector<std::pair<std::string, std::string>> headers{};
};

struct HttpClientOptions {
  // One limit for the whole exchange: connecting, redirects, the head and the reading of the body.
  std::chrono::milliseconds timeout{30000};
  // When set, redirects may only lead to https addresses (the first address is not restricted).
  bool https_only_redirects = false;
  // When set, redirects may lead to plain http only on this machine (a loopback host); https
  // addresses anywhere.
  bool plain_redirects_only_to_loopback = false;
  // When set, redirects may only lead to the first address's host itself (schemes and ports are
  // not compared; a subdomain is another host).
  bool redirects_only_to_same_host = false;
  // Empty: the system's trust roots (libcurl's CA bundle). Otherwise a CA bundle used instead
  // (tests run their own CA). Either is read at the client's first connection and serves its
  // later ones for a day.
  std::string ca_file{};
  // When not empty, a server's certificate must, besides passing the usual checks, carry a public
  // key that matches one of these pins: "sha256//" and the standard Base64 of the SHA-256 of the
  // key's DER SubjectPublicKeyInfo. A mismatch fails the exchange, naming the pin.
  std::vector<std::string> pinned_public_keys{};
};

// One HTTP client. Not thread-safe; one exchange at a time. Idle connections are kept between
// exchanges and reused. Proxies come from HTTPS_PROXY (https addresses), HTTP_PROXY (http
// addresses) and NO_PROXY, read at every hop of every exchange; the lower-case names are used when
// the upper-case ones are unset or empty. Redirects: at most kHttpMaxRedirects; 301, 302 and 303
// turn a request other than GET or HEAD into a GET without body (and without Content-Type); 307
// and 308 resend method and body. Authorization (and Cookie) go along only to the first address's
// host or one of its subdomains (ports and schemes are not compared); other headers always.
// A loopback host is never proxied: it is this machine, which a proxy cannot reach, and plain
// http would carry credentials over the network. Only gzip is decoded (the request says
// "Accept-Encoding: gzip"); a reply in another content coding is delivered as it came. A password
// in a URL is written as "***" in every error text. Bytes a request target may not hold (a space,
// non-ASCII bytes, ...) in the path, query or fragment of an address or a Location are sent
// percent-encoded (http_util::EscapeRequestTarget); control bytes make the address unusable.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  struct [[nodiscard]] Outcome {
    std::optional<ResponseHead> head;  // the final response's head, once it arrived
    std::optional<Error> error;        // absent on success
  };

  // Streams one exchange. `on_head` is called once, for the final response after redirects;
  // returning false ends the exchange without reading the body (not an error). `on_body` receives
  // the decoded body in chunks; returning false stops reading (not an error).
  // Errors name the exchange's method (Get/Post/Put/Delete/...), the quoted URL and the cause:
  //   Post "https://host/path": Couldn't connect to server
  // Before anything is sent: the form above with "load libcurl.so.4: <reason>" when libcurl
  // cannot be loaded, `parse "URL": <reason>` for a malformed address, the form above with
  // `unsupported protocol scheme "..."` for a missing or non-http(s) scheme, "invalid method ..."
  // and `... invalid header field "NAME"` for a method or header that would break the request.
  // When the head arrived and the body read then failed (time-out, truncation, corrupt gzip:
  // "gzip: <reason>"), `head` and `error` are both present.
  Outcome Stream(const HttpRequest& request,
                 const std::function<bool(const ResponseHead&)>& on_head,
                 const std::function<bool(std::string_view)>& on_body);

  struct Response {
    ResponseHead head;
    std::string body;                 // decoded bytes read until the end, a failure or `max_body`
    std::optional<Error> body_error;  // why reading stopped early, if it failed
  };

  // The whole exchange with the body in memory; at most `max_body` bytes are read, then reading
  // stops quietly. Fails only when no response head arrived; a later failure is `body_error`.
  [[nodiscard]] ErrorOr<Response> Do(const HttpRequest& request, size_t max_body = SIZE_MAX);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The standard reason phrase of an HTTP status code ("Not Found" for 404), empty when unknown.
std::string_view HttpStatusPhrase(int code);

// The parts of an absolute URL that callers check before talking to it.
struct UrlParts {
  std::string scheme{};  // lower case, e.g. "https"
  std::string host{};    // without brackets for IPv6 literals, e.g. "::1"; lower case
};

// Parses an absolute URL (loading libcurl, like an exchange) as an exchange would, with the same
// percent-encoding. Error: `parse "URL": <reason>` for an empty or relative address or a malformed
// one; "load libcurl.so.4: <reason>".
[[nodiscard]] ErrorOr<UrlParts> ParseUrl(std::string_view url);

}  // namespace velm
