/*
 * Small text helpers for HTTP requests: escaping the path, query and fragment of an address,
 * redacting its password, formatting transport errors, checking header names and values, and
 * deciding whether credentials may follow a redirect to another host. Hosts are compared byte for
 * byte, so callers pass them already lower case and without brackets.
 */
#include "internal/http/http_util.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>

#include "internal/platform/format.h"
#include "internal/platform/text.h"

namespace velm::http_util {
namespace {

bool isIpLiteral(std::string_view host) {
  // inet_pton needs a NUL-terminated string. The 16-byte buffer holds an IPv6 address.
  std::string h(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// RFC 3986 3.1: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), then ":".
size_t schemeLength(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAsciiAlpha(url[0])) return 0;
  for (size_t i = 1; i < colon; ++i) {
    char c = url[i];
    if (!isAsciiAlpha(c) && !isAsciiDigit(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return colon + 1;
}

// The bytes a path, query or fragment holds as they are: RFC 3986's pchar, "/" and "?" ("%" is
// kept as well, for escapes already made), plus the control bytes, left for the parser to refuse.
bool keptInTarget(unsigned char c) {
  static constexpr std::string_view kPunctuation = "-._~!$&'()*+,;=:@/?%";
  return isAsciiAlpha(static_cast<char>(c)) || isAsciiDigit(static_cast<char>(c)) ||
         kPunctuation.find(static_cast<char>(c)) != std::string_view::npos || c < 0x20 || c == 0x7f;
}

}  // namespace

std::string EscapeRequestTarget(std::string_view url) {
  size_t start = schemeLength(url);
  // The authority ("//host:port") is copied as it is. Escaping starts at the first "/", "?" or "#"
  // after it, or at the end.
  if (url.substr(start).starts_with("//")) {
    start = std::min(url.find_first_of("/?#", start + 2), url.size());
  }
  std::string out(url.substr(0, start));
  bool in_fragment = false;
  for (size_t i = start; i < url.size(); ++i) {
    auto c = static_cast<unsigned char>(url[i]);
    if (c == '#' && !in_fragment) {
      in_fragment = true;
      out.push_back('#');
    } else if (keptInTarget(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      AppendHex(out, c, 2, HexCase::kUpper);
    }
  }
  return out;
}

// The whole method is lowered, then its first letter raised: "GET" and "get" both give "Get".
std::string MethodOp(std::string_view method) {
  std::string op;
  op.reserve(method.size());
  for (size_t i = 0; i < method.size(); ++i) {
    char c = AsciiLower(method[i]);
    if (i == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    op.push_back(c);
  }
  return op;
}

std::string RedactUrl(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  size_t start = scheme_end + 3;
  size_t end = std::min(url.find_first_of("/?#", start), url.size());
  std::string_view authority = url.substr(start, end - start);
  size_t at = authority.rfind('@');
  size_t colon = authority.find(':');
  if (at == std::string_view::npos || colon == std::string_view::npos || colon > at) {
    return std::string(url);
  }
  return std::string(url.substr(0, start + colon + 1)) + "***" +
         std::string(url.substr(start + at));
}

std::string TransportErrorText(std::string_view method, std::string_view url,
                               std::string_view cause) {
  return MethodOp(method) + " " + Quote(RedactUrl(url)) + ": " + std::string(cause);
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool IsHeaderName(std::string_view name) {
  if (name.empty()) return false;
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              kSpecials.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool IsHeaderValue(std::string_view value) {
  // The explicit length of 3 keeps the NUL in the set; a plain literal would end before it. CR and
  // LF are refused because they would end the header line.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool MayCarryCredentials(std::string_view from_host, std::string_view to_host) {
  if (from_host == to_host) return true;
  // Address literals have no subdomains, and an address is no subdomain of a name.
  if (from_host.empty() || isIpLiteral(from_host) || isIpLiteral(to_host)) return false;
  // Credentials go only to the same host or one of its subdomains: "example.com" may pass them to
  // "api.example.com" but not to "badexample.com", because the byte before the matched suffix must
  // be ".".
  return to_host.size() > from_host.size() + 1 && to_host.ends_with(from_host) &&
         to_host[to_host.size() - from_host.size() - 1] == '.';
}

bool IsCredentialHeader(std::string_view name) {
  return HeaderNameEquals(name, "Authorization") || HeaderNameEquals(name, "Cookie") ||
         HeaderNameEquals(name, "Www-Authenticate");
}

std::string_view WithoutLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

bool HeaderNameEquals(std::string_view a, std::string_view b) {
  return EqualsIgnoringAsciiCase(a, b);
}

}  // namespace velm::http_util
