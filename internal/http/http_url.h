// The addresses an exchange fetches, parsed by libcurl's URL parser: the first one as the caller
// gave it, each later one resolved from a Location header. The parsed handle is what libcurl
// connects to, so the host that the credential and redirect rules compare is the host contacted.
//
//   auto target = http_url::ParseTarget(lib, "GET", "https://mgmt.example/x");
//   if (!target) return target.error();  // `parse "...": ...` or `Get "...": unsupported ...`
//   auto next = http_url::ResolveLocation(lib, *target, "/y");
//   // next->text is "https://mgmt.example/y"
#pragma once

#include <string>
#include <string_view>

#include "internal/http/http_curl.h"
#include "internal/platform/error.h"

namespace velm::http_url {

// One address the client is about to fetch.
struct Target {
  http_curl::UrlPtr url;
  std::string text;    // as the caller gave it, or as resolved from a Location header
  std::string scheme;  // lower case
  std::string host;    // lower case, without brackets
};

// Parses the first address of an exchange. A missing or non-HTTP scheme reads like a transport
// failure (`Method "URL": unsupported protocol scheme "..."`); any other malformed address is a
// parse error (`parse "URL": <reason>`). Errors quote the address as the caller wrote it.
[[nodiscard]] ErrorOr<Target> ParseTarget(const http_curl::CurlFunctions& lib,
                                          std::string_view method, std::string_view text);

// Resolves a Location header against the address that answered with it; `text` of the result is
// the resolved address. The scheme is not checked here. Error: `invalid redirect location "...":
// <reason>`.
[[nodiscard]] ErrorOr<Target> ResolveLocation(const http_curl::CurlFunctions& lib,
                                              const Target& from, const std::string& location);

}  // namespace velm::http_url
