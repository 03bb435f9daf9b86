// Proxies from the environment: a raw server plays the proxy and shows what reached it.
#include <gtest/gtest.h>

#include "internal/http/http.h"
#include "internal/testing/offsite.h"
#include "internal/testing/proxy_env.h"
#include "internal/testserver/test_server.h"

namespace velm {
namespace {

using testing::kOffsiteHost;
using testing::RawServer;
using testing::ScopedProxyEnv;
using testing::SharedTestCa;
using testing::TestServer;
using namespace std::chrono_literals;

// Where a request that is not proxied would go: port 1 of this machine, where nothing listens.
std::string offsite() { return std::string(kOffsiteHost) + ":1"; }

// The request line of a raw request: everything before the first CRLF, or the whole text when
// there is none.
std::string firstLine(const std::string& request) {
  return request.substr(0, request.find("\r\n"));
}

// A proxy that answers a plain request and refuses a tunnel, which is enough to see either.
std::unique_ptr<RawServer> startProxy(bool https) {
  // Both answers are recorded by the proxy either way. A CONNECT gets 403, so a tunnelled exchange
  // fails after reaching it. A plain request gets a 200 whose Content-Length of 9 matches the 9
  // bytes of "via proxy".
  return RawServer::Start({.steps = {{https ? "HTTP/1.1 403 Forbidden\r\n\r\n"
                                            : "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n"
                                              "via proxy"}}});
}

// Port 1 of the offsite host has no listener, so an unproxied case fails and leaves the proxy
// without requests. HTTPS_PROXY must not serve http, HTTP_PROXY must not serve https, and a
// NO_PROXY naming another host must not bypass the proxy.
TEST(HttpProxyTest, VariablesChooseTheProxyByScheme) {
  // The target is a name off this machine: only a proxy can answer it.
  static const struct {
    std::vector<std::pair<std::string, std::string>> env;  // "PROXY" stands for the proxy's URL
    bool https;
    bool want_proxied;
  } cases[] = {
      {{{"HTTP_PROXY", "PROXY"}}, false, true},
      {{{"http_proxy", "PROXY"}}, false, true},
      {{{"HTTPS_PROXY", "PROXY"}}, false, false},
      {{{"HTTP_PROXY", "PROXY"}, {"NO_PROXY", kOffsiteHost}}, false, false},
      {{{"HTTP_PROXY", "PROXY"}, {"no_proxy", kOffsiteHost}}, false, false},
      {{{"HTTP_PROXY", "PROXY"}, {"NO_PROXY", "example.org"}}, false, true},
      {{{"HTTPS_PROXY", "PROXY"}}, true, true},
      {{{"https_proxy", "PROXY"}}, true, true},
      {{{"HTTP_PROXY", "PROXY"}}, true, false},
      {{}, false, false},
  };
  for (const auto& c : cases) {
    ScopedProxyEnv env;
    auto proxy = startProxy(c.https);
    std::string description;
    for (const auto& [name, value] : c.env) {
      // The description names the variables and scheme in every failure message, e.g.
      // "HTTP_PROXY=PROXY NO_PROXY=... http".
      env.Set(name, value == "PROXY" ? proxy->url() : value);
      description += name + "=" + value + " ";
    }
    description += c.https ? "https" : "http";
    HttpClient client({.timeout = 5s, .ca_file = SharedTestCa().ca_file});
    std::string url = std::string(c.https ? "https" : "http") + "://" + offsite() + "/x";
    auto response = client.Do({.method = "GET", .url = url});

    // An unproxied case may only fail. Any request seen by the proxy would mean a variable was
    // used for the wrong scheme or despite NO_PROXY.
    if (!c.want_proxied) {
      EXPECT_FALSE(response) << description;
      EXPECT_TRUE(proxy->requests().empty()) << description;
      continue;
    }
    ASSERT_EQ(proxy->requests().size(), 1u) << description;
    // Over https the proxy sees only the CONNECT with host and port. Its 403 refusal makes the
    // exchange fail although the proxy was used.
    if (c.https) {
      EXPECT_EQ(firstLine(proxy->requests()[0]), "CONNECT " + offsite() + " HTTP/1.1");
      EXPECT_FALSE(response) << description;
    } else {
      // Absolute form: the proxy learns the whole address.
      EXPECT_EQ(firstLine(proxy->requests()[0]), "GET http://" + offsite() + "/x HTTP/1.1");
      ASSERT_TRUE(response) << description << ": " << response.error().message();
      EXPECT_EQ(response->body, "via proxy");
    }
  }
}

// Both proxy variables point at live proxies, yet requests to either loopback address of each
// server must go direct. That gives two requests per server and none at either proxy.
TEST(HttpProxyTest, LoopbackAddressesAreNeverProxied) {
  ScopedProxyEnv env;
  auto plain_proxy = startProxy(false);
  auto tunnel_proxy = startProxy(true);
  env.Set("HTTP_PROXY", plain_proxy->url());
  env.Set("HTTPS_PROXY", tunnel_proxy->url());
  for (bool https : {false, true}) {
    auto server = https ? TestServer::StartHttps() : TestServer::StartHttp();
    server->OnScript("GET", "/x", {{.body = "direct"}});
    HttpClient client({.timeout = 5s, .ca_file = SharedTestCa().ca_file});
    for (const std::string& base : {server->url(), server->localhost_url()}) {
      auto response = client.Do({.method = "GET", .url = base + "/x"});
      ASSERT_TRUE(response) << base << ": " << response.error().message();
      EXPECT_EQ(response->body, "direct") << base;
    }
    EXPECT_EQ(server->requests().size(), 2u);
  }
  EXPECT_TRUE(plain_proxy->requests().empty());
  EXPECT_TRUE(tunnel_proxy->requests().empty());
}

// The first, http hop goes through HTTP_PROXY, whose 302 points at the https server on loopback.
// With no HTTPS_PROXY set, the second hop goes direct, so the proxy sees exactly one request.
TEST(HttpProxyTest, EachRedirectHopUsesTheProxyOfItsScheme) {
  ScopedProxyEnv env;
  auto secure = TestServer::StartHttps();
  secure->OnScript("GET", "/x", {{.body = "direct over https"}});
  auto proxy = RawServer::Start({.steps = {{"HTTP/1.1 302 Found\r\nLocation: " + secure->url() +
                                            "/x\r\nContent-Length: 0\r\n\r\n"}}});
  env.Set("HTTP_PROXY", proxy->url());
  HttpClient client({.timeout = 5s, .ca_file = SharedTestCa().ca_file});
  auto response = client.Do({.method = "GET", .url = "http://" + offsite() + "/start"});
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->body, "direct over https");
  ASSERT_EQ(proxy->requests().size(), 1u);
  EXPECT_EQ(firstLine(proxy->requests()[0]), "GET http://" + offsite() + "/start HTTP/1.1");
}

}  // namespace
}  // namespace velm
