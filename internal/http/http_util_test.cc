#include "internal/http/http_util.h"

#include <gtest/gtest.h>

#include "internal/http/http.h"

namespace velm::http_util {
namespace {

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

TEST(HttpUtilTest, RequestTargetsGetTheBytesTheyMayNotHoldPercentEncoded) {
  static const struct {
    std::string url, want;
  } cases[] = {
      {.url = "https://host/Corvane Blue.png", .want = "https://host/Corvane%20Blue.png"},
      {.url = "https://host/a b?q=x y&z#f g", .want = "https://host/a%20b?q=x%20y&z#f%20g"},
      {.url = "https://host/<\"\\^`{|}[]>",
       .want = "https://host/%3C%22%5C%5E%60%7B%7C%7D%5B%5D%3E"},
      {.url = "https://host/caf\xc3\xa9?\xff", .want = "https://host/caf%C3%A9?%FF"},
      // What may stand is kept as written, escapes already made included.
      {.url = "https://host/a-._~!$&'()*+,;=:@/%41%zz?x=/?:@",
       .want = "https://host/a-._~!$&'()*+,;=:@/%41%zz?x=/?:@"},
      {.url = "https://host/a#b#c", .want = "https://host/a#b%23c"},
      // Control bytes stay for the parser to refuse.
      {.url = "https://host/a\r\nX: y\x7f", .want = "https://host/a\r\nX:%20y\x7f"},
      // The authority is not touched: a space there stays a bad host name.
      {.url = "http://a b/c d", .want = "http://a b/c%20d"},
      {.url = "https://u:p w@host:8443", .want = "https://u:p w@host:8443"},
      {.url = "HTTPS://host?a b", .want = "HTTPS://host?a%20b"},
      // References, as in a Location field.
      {.url = "/new place", .want = "/new%20place"},
      {.url = "new place?x y", .want = "new%20place?x%20y"},
      {.url = "//other host/p q", .want = "//other host/p%20q"},
      {.url = "", .want = ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeRequestTarget(c.url), c.want) << c.url;
}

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

TEST(HttpUtilTest, PasswordsInUrlsAreRedacted) {
  static const struct {
    std::string url, want;
  } cases[] = {
      {"https://user:pass@mgmt.example/api", "https://user:***@mgmt.example/api"},
      {"http://user:p%40ss:x@127.0.0.1:8080", "http://user:***@127.0.0.1:8080"},
      {"https://u:p@q@host?x=1#f", "https://u:***@host?x=1#f"},
      {"https://:secret@host", "https://:***@host"},
      {"https://user:@host", "https://user:***@host"},
      {"https://user@host:8443/a", "https://user@host:8443/a"},  // no password
      {"https://host:8443/a:b@c", "https://host:8443/a:b@c"},    // "@" in the path
      {"https://host/x?u=a:b@c", "https://host/x?u=a:b@c"},      // "@" in the query
      {"HTTP://u:p@h", "HTTP://u:***@h"},
      {"user:pass@host", "user:pass@host"},  // no scheme: not an address we can read
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedactUrl(c.url), c.want) << c.url;
  }
  EXPECT_EQ(TransportErrorText("GET", "https://a:b@h/x", "cause"),
            "Get \"https://a:***@h/x\": cause");
}

TEST(HttpUtilTest, LoopbackHostsAreThisMachine) {
  static const struct {
    std::string host;
    bool loopback;
  } cases[] = {
      {"localhost", true},
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"::1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"::ffff:127.0.0.1", true},
      {"localhost.example", false},
      {"127.0.0.1.example", false},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"::2", false},
      {"::ffff:10.0.0.1", false},
      {"0.0.0.0", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
  }
}

TEST(HttpUtilTest, ParseUrlGivesSchemeAndHostInLowerCase) {
  static const struct {
    std::string url, scheme, host, error;
  } cases[] = {
      {"HTTPS://MGMT.Example:8443/base", "https", "mgmt.example", ""},
      {"http://[::1]:8080/", "http", "::1", ""},
      {"http://127.0.0.2", "http", "127.0.0.2", ""},
      {"", "", "", "parse \"\": Bad scheme"},
      {"http://", "", "", "parse \"http://\": No host part in the URL"},
      {"https://u:secret@a b/", "", "", "parse \"https://u:***@a b/\": Bad hostname"},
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
