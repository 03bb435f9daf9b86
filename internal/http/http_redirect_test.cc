// Redirects: method and body per status, credentials per host, scheme restriction and limits.
#include <gtest/gtest.h>

#include "internal/http/http.h"
#include "internal/testing/proxy_env.h"
#include "internal/testserver/test_server.h"

namespace velm {
namespace {

using testing::RawServer;
using testing::Reply;
using testing::SharedTestCa;
using testing::TestServer;
using namespace std::chrono_literals;

HttpClient testClient(HttpClientOptions options = {}) {
  if (options.ca_file.empty()) options.ca_file = SharedTestCa().ca_file;
  return HttpClient(options);
}

TEST(HttpRedirectTest, StatusDecidesMethodAndBody) {
  static const struct {
    int status;
    std::string method;
    std::optional<std::string> body;
    std::string want_method, want_body;
    bool want_content_type;
  } cases[] = {
      {301, "POST", "{\"a\":1}", "GET", "", false},
      {302, "POST", "{\"a\":1}", "GET", "", false},
      {303, "POST", "{\"a\":1}", "GET", "", false},
      {303, "PUT", "{\"a\":1}", "GET", "", false},
      {307, "POST", "{\"a\":1}", "POST", "{\"a\":1}", true},
      {308, "POST", "{\"a\":1}", "POST", "{\"a\":1}", true},
      {308, "PUT", "{\"a\":1}", "PUT", "{\"a\":1}", true},
      {307, "DELETE", std::nullopt, "DELETE", "", false},
      {302, "GET", std::nullopt, "GET", "", false},
  };
  HttpClient client = testClient();
  for (const auto& c : cases) {
    auto server = TestServer::StartHttp();
    server->OnScript(c.method, "/from", {{.status = c.status, .redirect_to = "/to"}});
    server->OnScript(c.want_method, "/to", {{.body = "arrived"}});
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.body) headers.emplace_back("Content-Type", "application/json");
    auto response = client.Do(
        {.method = c.method, .url = server->url() + "/from", .headers = headers, .body = c.body});
    ASSERT_TRUE(response) << c.status << " " << c.method << ": " << response.error().message();
    EXPECT_EQ(response->body, "arrived") << c.status << " " << c.method;
    auto arrived = server->requests_to("/to");
    ASSERT_EQ(arrived.size(), 1u) << c.status << " " << c.method;
    EXPECT_EQ(arrived[0].method, c.want_method) << c.status << " " << c.method;
    EXPECT_EQ(arrived[0].body, c.want_body) << c.status << " " << c.method;
    EXPECT_EQ(arrived[0].HasHeader("Content-Type"), c.want_content_type)
        << c.status << " " << c.method;
  }
}

TEST(HttpRedirectTest, AuthorizationFollowsOnlyToTheSameHost) {
  auto server = TestServer::StartHttps();
  // 127.0.0.1 and localhost reach the same server but are different hosts.
  static const struct {
    bool other_host;
    bool want_authorization;
  } cases[] = {{false, true}, {true, false}};
  HttpClient client = testClient();
  for (const auto& c : cases) {
    std::string target = (c.other_host ? server->localhost_url() : server->url()) + "/to";
    server->OnScript("GET", "/from", {{.status = 302, .redirect_to = target}});
    server->OnScript("GET", "/to", {{.body = "arrived"}});
    auto before = server->requests_to("/to").size();
    auto response =
        client.Do({.method = "GET",
                   .url = server->url() + "/from",
                   .headers = {{"Authorization", "Bearer secret"}, {"X-Device-Id", "d-1"}}});
    ASSERT_TRUE(response) << response.error().message();
    auto arrived = server->requests_to("/to");
    ASSERT_EQ(arrived.size(), before + 1);
    const auto& r = arrived.back();
    EXPECT_EQ(r.HasHeader("Authorization"), c.want_authorization) << target;
    if (c.want_authorization) {
      EXPECT_EQ(r.Header("Authorization"), "Bearer secret");
    }
    EXPECT_EQ(r.Header("X-Device-Id"), "d-1") << target;
  }
  EXPECT_EQ(server->requests_to("/from")[0].Header("Authorization"), "Bearer secret");
}

TEST(HttpRedirectTest, HttpsOnlyRedirectsRefusePlainHttp) {
  auto secure = TestServer::StartHttps();
  auto plain = TestServer::StartHttp();
  plain->OnScript("GET", "/x", {{.body = "plain"}});
  secure->OnScript("GET", "/x", {{.body = "secure"}});
  secure->OnScript("GET", "/to-plain", {{.status = 302, .redirect_to = plain->url() + "/x"}});
  secure->OnScript("GET", "/to-secure",
                   {{.status = 308, .redirect_to = secure->localhost_url() + "/x"}});

  HttpClient strict = testClient({.https_only_redirects = true});
  auto refused = strict.Do({.method = "GET", .url = secure->url() + "/to-plain"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Get \"" + plain->url() + "/x\": redirect to a non-https address refused");
  EXPECT_TRUE(plain->requests().empty());
  auto followed = strict.Do({.method = "GET", .url = secure->url() + "/to-secure"});
  ASSERT_TRUE(followed) << followed.error().message();
  EXPECT_EQ(followed->body, "secure");

  HttpClient lenient = testClient();
  auto downgraded = lenient.Do({.method = "GET", .url = secure->url() + "/to-plain"});
  ASSERT_TRUE(downgraded) << downgraded.error().message();
  EXPECT_EQ(downgraded->body, "plain");
}

TEST(HttpRedirectTest, PlainRedirectsCanBeKeptOnThisMachine) {
  // A proxy on loopback stands for the way off the machine: before the rule, the redirected
  // request went to it with the device id and the body.
  testing::ScopedProxyEnv env;
  auto proxy = RawServer::Start({.steps = {{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}}});
  env.Set("HTTP_PROXY", proxy->url());
  auto plain = TestServer::StartHttp();
  auto secure = TestServer::StartHttps();
  plain->OnScript("POST", "/x", {{.body = "plain"}});
  secure->OnScript("POST", "/x", {{.body = "secure"}});
  static const struct {
    std::string location;  // PLAIN, SECURE: the servers' addresses
    std::string want_body, want_error;
  } cases[] = {
      {"PLAIN/x", "plain", ""},
      {"http://localhost:PLAIN_PORT/x", "plain", ""},
      {"SECURE/x", "secure", ""},
      {"http://mgmt.invalid/x", "",
       "Post \"http://mgmt.invalid/x\": redirect to a plain-http address off this machine refused"},
      {"http://10.0.0.1:8080/x", "",
       "Post \"http://10.0.0.1:8080/x\": redirect to a plain-http address off this machine "
       "refused"},
  };
  HttpClient client = testClient({.plain_redirects_only_to_loopback = true});
  for (const auto& c : cases) {
    std::string location = c.location;
    for (auto [word, value] :
         {std::pair<std::string, std::string>{"PLAIN_PORT", std::to_string(plain->port())},
          {"PLAIN", plain->url()},
          {"SECURE", secure->url()}}) {
      if (auto at = location.find(word); at != std::string::npos)
        location.replace(at, word.size(), value);
    }
    plain->OnScript("POST", "/from", {{.status = 307, .redirect_to = location}});
    auto response = client.Do({.method = "POST",
                               .url = plain->url() + "/from",
                               .headers = {{"X-Device-Id", "d-1"}},
                               .body = "{\"secret\":1}"});
    if (c.want_error.empty()) {
      ASSERT_TRUE(response) << location << ": " << response.error().message();
      EXPECT_EQ(response->body, c.want_body);
    } else {
      ASSERT_FALSE(response) << location;
      EXPECT_EQ(response.error().message(), c.want_error);
    }
  }
  EXPECT_TRUE(proxy->requests().empty());
}

TEST(HttpRedirectTest, SameHostOnlyRefusesAnotherHost) {
  auto server = TestServer::StartHttp();
  auto other = TestServer::StartHttp();
  server->OnScript("GET", "/to", {{.body = "here"}});
  other->OnScript("GET", "/to", {{.body = "there"}});
  static const struct {
    std::string location;  // SELF: the server's own address; OTHER: another server's
    std::string want_body, want_error;
  } cases[] = {
      {.location = "/to", .want_body = "here", .want_error = ""},
      {.location = "SELF/to", .want_body = "here", .want_error = ""},
      {.location = "http://localhost:OTHER_PORT/to",
       .want_body = "",
       .want_error = "Get \"http://localhost:OTHER_PORT/to\": redirect to another host refused"},
  };
  HttpClient client = testClient({.redirects_only_to_same_host = true});
  for (const auto& c : cases) {
    auto fill = [&](std::string text) {
      for (auto [word, value] :
           {std::pair<std::string, std::string>{"OTHER_PORT", std::to_string(other->port())},
            {"SELF", server->url()}}) {
        if (auto at = text.find(word); at != std::string::npos) {
          text.replace(at, word.size(), value);
        }
      }
      return text;
    };
    server->OnScript("GET", "/from", {{.status = 302, .redirect_to = fill(c.location)}});
    auto response = client.Do({.method = "GET", .url = server->url() + "/from"});
    if (c.want_error.empty()) {
      ASSERT_TRUE(response) << c.location << ": " << response.error().message();
      EXPECT_EQ(response->body, c.want_body);
    } else {
      ASSERT_FALSE(response) << c.location;
      EXPECT_EQ(response.error().message(), fill(c.want_error));
    }
  }
  EXPECT_TRUE(other->requests().empty());
}

TEST(HttpRedirectTest, AtMostTenRedirectsAreFollowed) {
  auto server = TestServer::StartHttp();
  // /hop/N redirects to /hop/N-1; /hop/0 answers.
  server->On("GET", "/hop/0", [](const auto&) { return Reply{.body = "end"}; });
  for (int i = 1; i <= 11; ++i) {
    server->OnScript("GET", "/hop/" + std::to_string(i),
                     {{.status = 302, .redirect_to = "/hop/" + std::to_string(i - 1)}});
  }
  HttpClient client = testClient();
  auto ten = client.Do({.method = "GET", .url = server->url() + "/hop/10"});
  ASSERT_TRUE(ten) << ten.error().message();
  EXPECT_EQ(ten->body, "end");

  auto eleven = client.Do({.method = "GET", .url = server->url() + "/hop/11"});
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().message(),
            "Get \"" + server->url() + "/hop/0\": Maximum (10) redirects followed");

  server->OnScript("POST", "/loop", {{.status = 307, .redirect_to = "/loop"}});
  auto before = server->requests().size();
  auto loop = client.Do({.method = "POST", .url = server->url() + "/loop", .body = "x"});
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().message(),
            "Post \"" + server->url() + "/loop\": Maximum (10) redirects followed");
  EXPECT_EQ(server->requests().size() - before, 11u);
}

TEST(HttpRedirectTest, TheTimeOutCoversEveryHop) {
  auto server = TestServer::StartHttp();
  for (int i = 1; i <= 4; ++i) {
    server->OnScript(
        "GET", "/slow/" + std::to_string(i),
        {{.status = 302, .delay = 150ms, .redirect_to = "/slow/" + std::to_string(i + 1)}});
  }
  server->OnScript("GET", "/slow/5", {{.body = "too late"}});
  HttpClient client = testClient({.timeout = 400ms});
  auto response = client.Do({.method = "GET", .url = server->url() + "/slow/1"});
  ASSERT_FALSE(response);
  EXPECT_NE(response.error().message().find("imed out"), std::string::npos)
      << response.error().message();
  EXPECT_TRUE(server->requests_to("/slow/5").empty());
}

TEST(HttpRedirectTest, AnUnusableLocationIsAnError) {
  auto server = TestServer::StartHttp();
  server->OnScript("GET", "/bad", {{.status = 302, .redirect_to = "http://a b/"}});
  server->OnScript("GET", "/ftp", {{.status = 302, .redirect_to = "ftp://127.0.0.1/x"}});
  HttpClient client = testClient();
  auto bad = client.Do({.method = "GET", .url = server->url() + "/bad"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(
      bad.error().message(),
      "Get \"" + server->url() + "/bad\": invalid redirect location \"http://a b/\": Bad hostname");
  auto ftp = client.Do({.method = "GET", .url = server->url() + "/ftp"});
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().message(),
            "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");
}

}  // namespace
}  // namespace velm
