/*
 * Parses addresses with libcurl's URL parser and keeps the parsed handle with its text, lower-case
 * scheme and bracket-free host. ParseTarget and ParseUrl parse an address the caller wrote;
 * ResolveLocation copies the handle of the address that answered and applies a Location header
 * onto that copy. All three pass the text through setUrl, which escapes it first, so each parse
 * accepts the same bytes. Errors quote the address through RedactUrl, so a password in it never
 * reaches the message.
 */
#include "internal/http/http_url.h"

#include "internal/http/http.h"
#include "internal/http/http_util.h"
#include "internal/platform/format.h"
#include "internal/platform/text.h"

namespace velm::http_url {
namespace {

using http_curl::CurlFunctions;
using http_curl::CurlString;
using http_curl::UrlPtr;
using http_util::RedactUrl;

// Returns "" when libcurl has no such part or fails. The string is built from `raw` before `owned`
// leaves scope and frees libcurl's copy.
std::string urlPart(const CurlFunctions& lib, CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  if (lib.url_get(url, part, &raw, 0) != CURLUE_OK || raw == nullptr) return "";
  CurlString owned(raw, {&lib});
  return std::string(raw);
}

std::string scheme(const CurlFunctions& lib, CURLU* url) {
  return AsciiLower(urlPart(lib, url, CURLUPART_SCHEME));
}

std::string bareHost(const CurlFunctions& lib, CURLU* url) {
  std::string host = urlPart(lib, url, CURLUPART_HOST);
  // An IPv6 literal comes back bracketed: "[::1]" becomes "::1", the form the loopback and
  // credential checks compare.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return AsciiLower(host);
}

void fillParts(const CurlFunctions& lib, Target& t) {
  t.scheme = scheme(lib, t.url.get());
  t.host = bareHost(lib, t.url.get());
}

// Sets `text` as the whole address of `url` (or, for a reference, resolves it against the address
// `url` holds), with the bytes a request target may not hold percent-encoded. An address holding a
// NUL byte is malformed: libcurl would read only what comes before it.
CURLUcode setUrl(const CurlFunctions& lib, CURLU* url, std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return CURLUE_MALFORMED_INPUT;
  const std::string escaped = http_util::EscapeRequestTarget(text);
  return lib.url_set(url, CURLUPART_URL, escaped.c_str(),
                     CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
}

// The error of an address that does not parse; it quotes the address as the caller wrote it.
Error parseError(const CurlFunctions& lib, std::string_view text, CURLUcode rc) {
  return Error("parse " + Quote(RedactUrl(text)) + ": " + lib.url_strerror(rc));
}

}  // namespace

ErrorOr<Target> ParseTarget(const CurlFunctions& lib, std::string_view method,
                            std::string_view text) {
  // `text` keeps the caller's own spelling, unescaped, so errors and the result quote what was
  // written.
  Target t{.url = UrlPtr(lib.url(), {&lib}), .text = std::string(text), .scheme = {}, .host = {}};
  if (!t.url) return std::unexpected(Error("out of memory"));
  CURLUcode rc = setUrl(lib, t.url.get(), text);
  // libcurl gives this code when there is no scheme at all, so the quoted scheme is empty.
  if (rc == CURLUE_BAD_SCHEME) {
    return std::unexpected(
        Error(http_util::TransportErrorText(method, text, "unsupported protocol scheme \"\"")));
  }
  if (rc != CURLUE_OK) return std::unexpected(parseError(lib, text, rc));
  fillParts(lib, t);
  // CURLU_NON_SUPPORT_SCHEME lets libcurl accept any scheme, such as "ftp". This check turns those
  // into the same transport-style error as a missing scheme.
  if (t.scheme != "http" && t.scheme != "https") {
    return std::unexpected(Error(http_util::TransportErrorText(
        method, text, "unsupported protocol scheme " + Quote(t.scheme))));
  }
  return t;
}

ErrorOr<Target> ResolveLocation(const CurlFunctions& lib, const Target& from,
                                const std::string& location) {
  // Working on a copy of `from`'s handle lets a relative Location such as "/y" resolve against it
  // while `from` stays unchanged.
  Target t{
      .url = UrlPtr(lib.url_dup(from.url.get()), {&lib}), .text = {}, .scheme = {}, .host = {}};
  if (!t.url) return std::unexpected(Error("out of memory"));
  if (CURLUcode rc = setUrl(lib, t.url.get(), location); rc != CURLUE_OK) {
    return std::unexpected(Error("invalid redirect location " + Quote(RedactUrl(location)) + ": " +
                                 lib.url_strerror(rc)));
  }
  // Unlike ParseTarget, `text` is libcurl's resolved address, not the header as written.
  t.text = urlPart(lib, t.url.get(), CURLUPART_URL);
  fillParts(lib, t);
  return t;
}

}  // namespace velm::http_url

namespace velm {

// Parses with the same rules as ParseTarget but checks no scheme; a missing libcurl is reported as
// its own error.
ErrorOr<UrlParts> ParseUrl(std::string_view url) {
  auto lib = http_curl::Curl();
  if (!lib) return std::unexpected(lib.error());
  http_curl::UrlPtr handle((*lib)->url(), {*lib});
  if (!handle) return std::unexpected(Error("out of memory"));
  if (CURLUcode rc = http_url::setUrl(**lib, handle.get(), url); rc != CURLUE_OK) {
    return std::unexpected(http_url::parseError(**lib, url, rc));
  }
  return UrlParts{http_url::scheme(**lib, handle.get()), http_url::bareHost(**lib, handle.get())};
}

}  // namespace velm
