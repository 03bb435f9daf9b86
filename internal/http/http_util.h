// Small pieces of the HTTP client that need no connection: error wording, header checks and the
// rule for carrying credentials over a redirect. Kept apart so they can be tested as plain
// functions.
#pragma once

#include <string>
#include <string_view>

namespace velm::http_util {

// The method as it opens an error text: first letter upper case, the rest lower case ("POST" ->
// "Post", "get" -> "Get").
std::string MethodOp(std::string_view method);

// `url` with the password of its user information, if any, replaced by "***":
// "https://user:***@host/x". The user information is what lies between "://" and the last "@"
// before the first "/", "?" or "#"; anything else is returned as it is.
std::string RedactUrl(std::string_view url);

// `url` (absolute, or a reference such as a Location value) with every byte of its path, query
// and fragment that a request target may not hold written as %XX (upper case): the space, the
// bytes "<>\"\\^`{|}[]", a second "#" and every byte from 0x80 on, so "https://h/Corvane Blue.png"
// asks for "/Corvane%20Blue.png". What may stand is kept as given, "%" included. Control bytes are
// kept too, so that the URL parser refuses them. The scheme and the authority are not touched.
std::string EscapeRequestTarget(std::string_view url);

// `Op "URL": cause`, the form of every transport error; the URL's password is redacted.
std::string TransportErrorText(std::string_view method, std::string_view url,
                               std::string_view cause);

// True for a host on this machine: "localhost", an IPv4 address in 127.0.0.0/8, or the IPv6
// loopback address (also written out, or as a mapped 127.x address). `host` is in lower case,
// without brackets.
bool IsLoopbackHost(std::string_view host);

// True when `name` is a non-empty HTTP token (letters, digits and !#$%&'*+-.^_`|~).
bool IsHeaderName(std::string_view name);
// True when `value` holds no CR, LF or NUL byte, so it cannot end the header line early.
bool IsHeaderValue(std::string_view value);

// Credentials follow a redirect only to the same host name or one of its subdomains. Both hosts in
// lower case without brackets; ports and schemes are not compared. An IP literal has no subdomains.
bool MayCarryCredentials(std::string_view from_host, std::string_view to_host);

// True for the header names (any case) that the client strips when credentials may not follow.
bool IsCredentialHeader(std::string_view name);

// `line` without the CR and LF bytes it ends with (a header line as received, libcurl's error
// text).
std::string_view WithoutLineEnd(std::string_view line);

// ASCII case-insensitive comparison of header names.
bool HeaderNameEquals(std::string_view a, std::string_view b);

}  // namespace velm::http_util
