/*
 * Table-driven checks of three helpers: which redirect targets may still receive credentials, how
 * a transport error is worded, and how scheme and host are taken from a URL. Every row runs
 * through the same assertion, and a failure prints the row's inputs.
 */
#include "internal/platform/http_util.h"

#include <gtest/gtest.h>

#include "internal/platform/http.h"

namespace velm::http_util {
namespace {

// Credentials carry only to the same host or to one ending in a dot plus the origin. A shared
// suffix without the dot ("evilmgmt"), a parent domain or a label added at the end does not
// qualify, and an address-like origin such as "0.0.1" matches nothing but itself.
TEST(HttpUtilTest, CredentialsFollowToTheSameHostOrASubdomain) {
  static const struct {
    std::string from, to;
    bool carry;
  } cases[] = {
      {"mgmt.example", "mgmt.example", true},
      {"mgmt.example", "eu.mgmt.example", true},
      {"mgmt.example", "a.b.mgmt.example", true},
      {"mgmt.example", "evilmgmt.example", false},
      {"mgmt.example", "mgmt.example.evil", false},
      {"mgmt.example", "example", false},
      {"eu.mgmt.example", "mgmt.example", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "localhost", false},
      {"0.0.1", "127.0.0.1", false},  // not a subdomain: the origin is no host name
      {"::1", "::1", true},
      {"", "x.", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MayCarryCredentials(c.from, c.to), c.carry) << c.from << " -> " << c.to;
  }
}

// The method is printed with only its first letter upper-case ("put" gives "Put"), and the URL is
// quoted with its quote and backslash escaped and each byte outside printable ASCII written as
// \xhh.
TEST(HttpUtilTest, ErrorTextsNameTheMethodAndQuoteTheUrl) {
  static const struct {
    std::string method, url, want;
  } cases[] = {
      {"POST", "https://h/p", "Post \"https://h/p\": cause"},
      {"GET", "", "Get \"\": cause"},
      {"DELETE", "x\"y\\z", "Delete \"x\\\"y\\\\z\": cause"},
      {"put", "\x01\xff", "Put \"\\x01\\xff\": cause"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TransportErrorText(c.method, c.url, "cause"), c.want);
  }
}

// Scheme and host come back lower-cased, with the port dropped and an IPv6 host without its
// brackets; a failure reads "parse" followed by the quoted URL and libcurl's reason.
TEST(HttpUtilTest, ParseUrlGivesSchemeAndHostInLowerCase) {
  static const struct {
    std::string url, scheme, host, error;
  } cases[] = {
      {"HTTPS://MGMT.Example:8443/base", "https", "mgmt.example", ""},
      {"http://[::1]:8080/", "http", "::1", ""},
      {"http://127.0.0.2", "http", "127.0.0.2", ""},
      {"", "", "", "parse \"\": Bad scheme"},
      {"http://", "", "", "parse \"http://\": No host part in the URL"},
  };
  for (const auto& c : cases) {
    auto parts = ParseUrl(c.url);
    if (!c.error.empty()) {
      ASSERT_FALSE(parts) << c.url;
      EXPECT_EQ(parts.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(parts) << c.url << ": " << parts.error().message();
    EXPECT_EQ(parts->scheme, c.scheme);
    EXPECT_EQ(parts->host, c.host);
  }
}

}  // namespace
}  // namespace velm::http_util
