// Proxies from the environment: a raw server plays the proxy and shows what reached it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/platform/http.h"
#include "internal/testserver/test_server.h"

namespace velm {
namespace {

using testing::RawServer;
using testing::SharedTestCa;
using testing::TestServer;
using namespace std::chrono_literals;

// Both spellings of each variable are cleared, so a proxy set in the runner's own environment
// cannot steer a case.
constexpr const char* kProxyVariables[] = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                                           "https_proxy", "NO_PROXY",   "no_proxy"};

// Clears the proxy variables for one test and puts the old values back afterwards.
class ProxyEnv {
 public:
  // Each variable that is set is saved before it is unset; one that was unset stays unset
  // afterwards.
  ProxyEnv() {
    for (const char* name : kProxyVariables) {
      const char* v = std::getenv(name);
      if (v != nullptr) saved_.emplace_back(name, v);
      unsetenv(name);
    }
  }
  // Everything is unset first, so a variable that Set added during the test, and that was absent
  // before, does not outlive it.
  ~ProxyEnv() {
    for (const char* name : kProxyVariables) unsetenv(name);
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }
  void Set(const std::string& name, const std::string& value) {
    setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

// The request line of a raw request: the text up to the first CRLF, or all of it when there is
// none.
std::string firstLine(const std::string& request) {
  return request.substr(0, request.find("\r\n"));
}

// Each case sets some variables and sends one GET, then checks whether it reached the target
// directly or went through the proxy. The table shows that HTTP_PROXY serves only http and
// HTTPS_PROXY only https, in either case of letters, and that NO_PROXY or no_proxy naming the
// target's host bypasses the proxy while naming another host does not.
TEST(HttpProxyTest, VariablesChooseTheProxyByScheme) {
  static const struct {
    std::vector<std::pair<std::string, std::string>> env;  // "PROXY" stands for the proxy's URL
    bool https;
    bool want_proxied;
  } cases[] = {
      {{{"HTTP_PROXY", "PROXY"}}, false, true},
      {{{"http_proxy", "PROXY"}}, false, true},
      {{{"HTTPS_PROXY", "PROXY"}}, false, false},
      {{{"HTTP_PROXY", "PROXY"}, {"NO_PROXY", "127.0.0.1"}}, false, false},
      {{{"HTTP_PROXY", "PROXY"}, {"no_proxy", "127.0.0.1"}}, false, false},
      {{{"HTTP_PROXY", "PROXY"}, {"NO_PROXY", "example.org"}}, false, true},
      {{{"HTTPS_PROXY", "PROXY"}}, true, true},
      {{{"https_proxy", "PROXY"}}, true, true},
      {{{"HTTP_PROXY", "PROXY"}}, true, false},
      {{}, false, false},
  };
  for (const auto& c : cases) {
    ProxyEnv env;
    // A fresh target and proxy for every case, so each one's requests() holds only this case's
    // traffic.
    auto target = c.https ? TestServer::StartHttps() : TestServer::StartHttp();
    target->OnScript("GET", "/x", {{.body = "direct"}});
    // A plain request is answered; a tunnel request is refused, which is enough to see it.
    auto proxy =
        RawServer::Start({.steps = {{c.https ? "HTTP/1.1 403 Forbidden\r\n\r\n"
                                             : "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n"
                                               "via proxy"}}});
    std::string description;
    for (const auto& [name, value] : c.env) {
      // The placeholder becomes the proxy's real URL, known only once it has started; the
      // description keeps the placeholder.
      env.Set(name, value == "PROXY" ? proxy->url() : value);
      description += name + "=" + value + " ";
    }
    description += c.https ? "https" : "http";
    HttpClient client({.timeout = 5s, .ca_file = SharedTestCa().ca_file});
    auto response = client.Do({.method = "GET", .url = target->url() + "/x"});

    // Not proxied: the body must come from the target, and the proxy must have seen nothing.
    if (!c.want_proxied) {
      ASSERT_TRUE(response) << description << ": " << response.error().message();
      EXPECT_EQ(response->body, "direct") << description;
      EXPECT_TRUE(proxy->requests().empty()) << description;
      continue;
    }
    EXPECT_TRUE(target->requests().empty()) << description;
    ASSERT_EQ(proxy->requests().size(), 1u) << description;
    std::string host_port = "127.0.0.1:" + std::to_string(target->port());
    // For https the client asks the proxy for a tunnel with CONNECT host:port; the 403 refuses it,
    // so the request fails without reaching the target.
    if (c.https) {
      EXPECT_EQ(firstLine(proxy->requests()[0]), "CONNECT " + host_port + " HTTP/1.1");
      EXPECT_FALSE(response) << description;
    } else {
      // Absolute form: the proxy learns the whole address.
      EXPECT_EQ(firstLine(proxy->requests()[0]), "GET http://" + host_port + "/x HTTP/1.1");
      ASSERT_TRUE(response) << description << ": " << response.error().message();
      EXPECT_EQ(response->body, "via proxy");
    }
  }
}

// Only HTTP_PROXY is set. The .invalid start host is reachable only through the proxy, which
// redirects to the https server. With no HTTPS_PROXY, that second hop must go direct, so the proxy
// sees exactly one request.
TEST(HttpProxyTest, EachRedirectHopUsesTheProxyOfItsScheme) {
  ProxyEnv env;
  auto secure = TestServer::StartHttps();
  secure->OnScript("GET", "/x", {{.body = "direct over https"}});
  auto proxy = RawServer::Start({.steps = {{"HTTP/1.1 302 Found\r\nLocation: " + secure->url() +
                                            "/x\r\nContent-Length: 0\r\n\r\n"}}});
  env.Set("HTTP_PROXY", proxy->url());
  HttpClient client({.timeout = 5s, .ca_file = SharedTestCa().ca_file});
  auto response = client.Do({.method = "GET", .url = "http://mgmt.invalid/start"});
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->body, "direct over https");
  ASSERT_EQ(proxy->requests().size(), 1u);
  EXPECT_EQ(firstLine(proxy->requests()[0]), "GET http://mgmt.invalid/start HTTP/1.1");
}

}  // namespace
}  // namespace velm
