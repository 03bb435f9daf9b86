// Every failure row against real servers: statuses, transport failures, hostile or broken replies,
// time-outs, and the two safety rules of the client.
#include <gtest/gtest.h>

#include <functional>

#include "internal/api/client.h"
#include "internal/testing/offsite.h"
#include "internal/testing/proxy_env.h"
#include "internal/testserver/test_server.h"

namespace velm::api {
namespace {

using testing::RawServer;
using testing::Reply;
using testing::SharedTestCa;
using testing::TestServer;
using namespace std::chrono_literals;

// The text of each operation's error, or "" when it succeeded.
struct Outcomes {
  std::string enrollment, status, heartbeat, poll, result;
};

Outcomes runAll(Client& client) {
  Outcomes o;
  auto e = client.RequestEnrollment("PK", health::Snapshot{});
  if (!e) o.enrollment = e.error().message();
  auto s = client.EnrollmentStatus("e-1", "PK");
  if (!s) o.status = s.error().message();
  if (auto h = client.Heartbeat(health::Snapshot{}); !h) o.heartbeat = h.error().message();
  auto p = client.Poll();
  if (!p) o.poll = p.error().message();
  if (auto r = client.Result("c-1", {.Status = "success"}); !r) o.result = r.error().message();
  return o;
}

void expectAll(const Outcomes& o, const std::string& post_error, const std::string& get_error) {
  EXPECT_EQ(o.enrollment, post_error);
  EXPECT_EQ(o.status, post_error);
  EXPECT_EQ(o.heartbeat, post_error);
  EXPECT_EQ(o.poll, get_error);
  EXPECT_EQ(o.result, post_error);
}

void answerEverything(TestServer& server, const Reply& reply) {
  for (const char* path : {"/api/v1/enrollment/request", "/api/v1/enrollment/status",
                           "/api/v1/devices/heartbeat", "/api/v1/commands/c-1/result"}) {
    server.OnScript("POST", path, {reply});
  }
  server.OnScript("GET", "/api/v1/devices/commands", {reply});
}

TEST(ApiFailureTest, StatusesOutsideTwoHundredsGiveTheStatusTextAndTheBody) {
  static const struct {
    Reply reply;
    std::string error;
  } cases[] = {
      {{.status = 404, .body = "not found"}, "api 404 Not Found: not found"},
      {{.status = 500}, "api 500 Internal Server Error: "},
      {{.status = 503, .body = "down\nfor maintenance\n"},
       "api 503 Service Unavailable: down\nfor maintenance\n"},
      {{.status = 401, .body = R"({"error":"bad token"})"},
       R"(api 401 Unauthorized: {"error":"bad token"})"},
      {{.status = 302, .body = "no location"}, "api 302 Found: no location"},
      {{.status = 304}, "api 304 Not Modified: "},
      // Long bodies are cut after 512 bytes, never inside a UTF-8 sequence.
      {{.status = 502, .body = std::string(512, 'x')},
       "api 502 Bad Gateway: " + std::string(512, 'x')},
      {{.status = 502, .body = std::string(600, 'x')},
       "api 502 Bad Gateway: " + std::string(512, 'x') + "\u2026(88 bytes more)"},
      {{.status = 502, .body = std::string(511, 'x') + "\u00e9" + std::string(99, 'y')},
       "api 502 Bad Gateway: " + std::string(511, 'x') + "\u2026(101 bytes more)"},
  };
  for (bool https : {false, true}) {
    for (const auto& c : cases) {
      auto server = https ? TestServer::StartHttps() : TestServer::StartHttp();
      answerEverything(*server, c.reply);
      Client client =
          New(server->url(), "d-1", "s-1", {.timeout = 5s, .ca_file = SharedTestCa().ca_file});
      SCOPED_TRACE(c.error);
      expectAll(runAll(client), c.error, c.error);
    }
  }
}

TEST(ApiFailureTest, LastReplyTellsTheStatusAndRetryAfterOfTheLastExchange) {
  auto server = TestServer::StartHttp();
  server->OnScript("POST", "/api/v1/devices/heartbeat",
                   {{.status = 429, .headers = {{"retry-after", "120"}}}, {.status = 204}});
  server->OnScript(
      "GET", "/api/v1/devices/commands",
      {{.status = 503, .headers = {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}}});
  Client client = New(server->url(), "d-1", "s-1", {.timeout = 5s});
  EXPECT_EQ(client.LastReply().status, 0);
  EXPECT_FALSE(client.Heartbeat(health::Snapshot{}));
  EXPECT_EQ(client.LastReply().status, 429);
  EXPECT_EQ(client.LastReply().retry_after, "120");
  EXPECT_FALSE(client.Poll());
  EXPECT_EQ(client.LastReply().status, 503);
  EXPECT_EQ(client.LastReply().retry_after, "Wed, 21 Oct 2026 07:28:00 GMT");
  EXPECT_TRUE(client.Heartbeat(health::Snapshot{}));
  EXPECT_EQ(client.LastReply().status, 204);
  EXPECT_FALSE(client.LastReply().retry_after);

  // No reply at all.
  auto raw = RawServer::Start({.steps = {{""}}});
  Client gone = New(raw->url(), "", "", {.timeout = 2s});
  EXPECT_FALSE(gone.Heartbeat(health::Snapshot{}));
  EXPECT_EQ(gone.LastReply().status, 0);
  EXPECT_FALSE(gone.LastReply().retry_after);
}

TEST(ApiFailureTest, ReasonPhrasesAreKeptAsReceived) {
  static const struct {
    std::string status_line, error;
  } cases[] = {
      {"HTTP/1.1 418 Gr\xfc\xdf\x01 Gott", "api 418 Gr\xfc\xdf\x01 Gott: body"},
      {"HTTP/1.1 404 Nicht gefunden", "api 404 Nicht gefunden: body"},
      {"HTTP/1.1 600", "api 600: body"},
  };
  for (const auto& c : cases) {
    auto raw = RawServer::Start({.steps = {{c.status_line + "\r\nContent-Length: 4\r\n\r\nbody"}}});
    Client client = New(raw->url(), "", "", {.timeout = 5s});
    SCOPED_TRACE(c.status_line);
    expectAll(runAll(client), c.error, c.error);
  }
}

TEST(ApiFailureTest, TransportFailuresAreTheHttpClientsErrors) {
  auto server = TestServer::StartHttps();
  for (const char* path : {"/api/v1/enrollment/request", "/api/v1/enrollment/status",
                           "/api/v1/devices/heartbeat", "/api/v1/commands/c-1/result"}) {
    server->OnScript("POST", path, {{.status = 307, .redirect_to = path}});
  }
  server->OnScript("GET", "/api/v1/devices/commands",
                   {{.status = 302, .redirect_to = "/api/v1/devices/commands"}});
  const std::string commands = server->url() + "/api/v1/devices/commands";
  const std::string heartbeat = server->url() + "/api/v1/devices/heartbeat";
  static const struct {
    std::string name;
    HttpClientOptions options;
    std::string poll_error, heartbeat_error;  // PREFIX stands for `Get "URL": ` and the like
  } cases[] = {
      {"redirect loop",
       {.timeout = 5s, .ca_file = SharedTestCa().ca_file},
       "Maximum (10) redirects followed",
       "Maximum (10) redirects followed"},
      // The system's trust roots do not know the test CA.
      {"untrusted", {.timeout = 5s}, "SSL certificate problem", "SSL certificate problem"},
  };
  for (const auto& c : cases) {
    Client client = New(server->url(), "", "", c.options);
    Outcomes o = runAll(client);
    EXPECT_TRUE(o.poll.starts_with("Get \"" + commands + "\": " + c.poll_error)) << o.poll;
    EXPECT_TRUE(o.heartbeat.starts_with("Post \"" + heartbeat + "\": " + c.heartbeat_error))
        << o.heartbeat;
    EXPECT_FALSE(o.enrollment.empty() || o.status.empty() || o.result.empty()) << c.name;
  }

  // An interim status and then nothing, or no HTTP at all.
  for (const std::string reply : {"HTTP/1.1 102 Processing\r\n\r\n", "SSH-2.0-x\r\n", ""}) {
    auto raw = RawServer::Start({.steps = {{reply}}});
    Client client = New(raw->url(), "", "", {.timeout = 2s});
    Outcomes o = runAll(client);
    EXPECT_TRUE(o.poll.starts_with("Get \"" + raw->url() + "/api/v1/devices/commands\": "))
        << o.poll;
    EXPECT_TRUE(o.heartbeat.starts_with("Post \"" + raw->url() + "/api/v1/devices/heartbeat\": "))
        << o.heartbeat;
    EXPECT_FALSE(o.enrollment.empty() || o.status.empty() || o.result.empty()) << reply;
  }
}

TEST(ApiFailureTest, BrokenBodiesFailOnlyTheDecodingOperations) {
  static const struct {
    std::string name;
    RawServer::Script script;
  } cases[] = {
      {"truncated",
       {.steps = {{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"commands\":[{\"id\":"}}}},
      {"corrupt gzip",
       {.steps = {{"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: "
                   "10\r\n\r\n{\"commands"}}}},
      {"stalled",
       {.steps = {{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"status\":\"claimed\""}},
        .hold_open = true}},
      {"empty", {.steps = {{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}}}},
  };
  for (const auto& c : cases) {
    auto raw = RawServer::Start(c.script);
    Client client = New(raw->url(), "d-1", "s-1", {.timeout = 300ms});
    SCOPED_TRACE(c.name);
    Outcomes o = runAll(client);
    EXPECT_EQ(o.enrollment, "unexpected end of JSON input");
    EXPECT_EQ(o.status, "unexpected end of JSON input");
    EXPECT_EQ(o.poll, "unexpected end of JSON input");
    EXPECT_EQ(o.heartbeat, "");
    EXPECT_EQ(o.result, "");
  }
}

// The checksum of a gzip member comes after its data: a document complete before a bad CRC or
// size, or before trailing bytes that are not gzip, decodes as a whole.
TEST(ApiFailureTest, AGzipFaultAfterACompleteDocumentLosesNothing) {
  const std::string document = R"({"commands":[{"id":"c-1","device_id":"d-1"}]})";
  const std::string gz = testing::Gzip(document);
  std::string bad_crc = gz, bad_size = gz;
  bad_crc[gz.size() - 8] ^= 1;
  bad_size[gz.size() - 4] ^= 1;
  static const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {.name = "bad CRC", .body = bad_crc},
      {.name = "bad size", .body = bad_size},
      {.name = "trailing bytes", .body = gz + "not gzip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto raw = RawServer::Start({.steps = {{"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n"
                                            "Content-Length: " +
                                            std::to_string(c.body.size()) + "\r\n\r\n" + c.body}}});
    Client client = New(raw->url(), "d-1", "s-1", {.timeout = 5s});
    auto poll = client.Poll();
    ASSERT_TRUE(poll) << poll.error().message();
    ASSERT_EQ(poll->size(), 1u);
    EXPECT_EQ((*poll)[0].ID, "c-1");
  }
}

TEST(ApiFailureTest, AReplyThatStartsTooLateIsATimeOut) {
  auto server = TestServer::StartHttp();
  answerEverything(*server, {.body = "{}", .delay = 2s});
  Client client = New(server->url(), "", "", {.timeout = 200ms});
  auto poll = client.Poll();
  ASSERT_FALSE(poll);
  EXPECT_TRUE(poll.error().message().starts_with("Get \"" + server->url() +
                                                 "/api/v1/devices/commands\": Operation timed out"))
      << poll.error().message();
  auto heartbeat = client.Heartbeat(health::Snapshot{});
  ASSERT_FALSE(heartbeat);
  EXPECT_NE(heartbeat.error().message().find("timed out"), std::string::npos);
}

TEST(ApiFailureTest, RepliesAreReadUpToTheLimitAndNoFurther) {
  const std::string document = R"({"commands":[{"id":"c-1"}]})";
  // White space after the document brings the decoded body to the size wanted.
  auto padded = [&](size_t size) { return document + std::string(size - document.size(), ' '); };
  static const struct {
    std::string name;
    std::function<Reply()> reply;
    bool want_refused;
  } cases[] = {
      {"at the limit", [&] { return Reply{.body = padded(kMaxReplyBytes)}; }, false},
      {"gzip, at the limit",
       [&] {
         return Reply{.body = testing::Gzip(padded(kMaxReplyBytes)),
                      .headers = {{"Content-Encoding", "gzip"}}};
       },
       false},
      {"one byte over", [&] { return Reply{.body = padded(kMaxReplyBytes + 1)}; }, true},
      // A gzip bomb: 100 MB of spaces in about 100 KB.
      {"gzip bomb",
       [] {
         return Reply{.body = testing::GzipRepeated(' ', 100'000'000),
                      .headers = {{"Content-Encoding", "gzip"}}};
       },
       true},
      {"error status, over the limit",
       [&] { return Reply{.status = 500, .body = padded(kMaxReplyBytes + 1)}; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = TestServer::StartHttp();
    answerEverything(*server, c.reply());
    Client client = New(server->url(), "", "", {.timeout = 10s});
    auto poll = client.Poll();
    auto heartbeat = client.Heartbeat(health::Snapshot{});
    if (!c.want_refused) {
      ASSERT_TRUE(poll) << poll.error().message();
      ASSERT_EQ(poll->size(), 1u);
      EXPECT_EQ((*poll)[0].ID, "c-1");
      EXPECT_TRUE(heartbeat) << heartbeat.error().message();
      continue;
    }
    ASSERT_FALSE(poll);
    EXPECT_EQ(poll.error().message(), "Get \"" + server->url() +
                                          "/api/v1/devices/commands\": reply body exceeds 8388608 "
                                          "bytes");
    ASSERT_FALSE(heartbeat);
    EXPECT_EQ(heartbeat.error().message(), "Post \"" + server->url() +
                                               "/api/v1/devices/heartbeat\": reply body exceeds "
                                               "8388608 bytes");
  }
}

TEST(ApiSafetyTest, CommandIdsStayInsideTheirPathSegment) {
  static const struct {
    std::string id, path;
  } cases[] = {
      {"c-1", "/api/v1/commands/c-1/result"},
      {"Az09-._~", "/api/v1/commands/Az09-._~/result"},
      {"../../x?y", "/api/v1/commands/..%2F..%2Fx%3Fy/result"},
      {"a b/c#d%e", "/api/v1/commands/a%20b%2Fc%23d%25e/result"},
      // Sub-delims, ":" and "@" belong to a segment; other bytes are percent-encoded.
      {"\xc3\xa9+&=", "/api/v1/commands/%C3%A9+&=/result"},
      {"!$&'()*+,;=:@", "/api/v1/commands/!$&'()*+,;=:@/result"},
      {"[a]\"<b>\\^`{|}", "/api/v1/commands/%5Ba%5D%22%3Cb%3E%5C%5E%60%7B%7C%7D/result"},
      {std::string("\x00\x7f\x80", 3), "/api/v1/commands/%00%7F%80/result"},
      {"...", "/api/v1/commands/.../result"},
  };
  auto server = TestServer::StartHttp();
  Client client = New(server->url(), "d-1", "s-1", {.timeout = 5s});
  for (const auto& c : cases) {
    server->OnScript("POST", c.path, {{.status = 204}});
    auto st = client.Result(c.id, {.Status = "rejected", .Error = "invalid command signature"});
    EXPECT_TRUE(st) << c.id << ": " << st.error().message();
    ASSERT_FALSE(server->requests().empty());
    EXPECT_EQ(server->requests().back().path, c.path);
  }
  auto sent = server->requests().size();
  for (const std::string id : {".", ".."}) {
    auto st = client.Result(id, {.Status = "rejected"});
    ASSERT_FALSE(st) << id;
    EXPECT_EQ(st.error().message(), "command id \"" + id + "\" cannot be used in a result path");
  }
  EXPECT_EQ(server->requests().size(), sent);
}

TEST(ApiSafetyTest, PlainHttpOnlyToLoopback) {
  auto server = TestServer::StartHttp();
  answerEverything(*server, {.body = "{}"});
  const std::string port = std::to_string(server->port());
  static const struct {
    std::string base;
    bool refused;
  } cases[] = {
      {"http://OFFSITE", true},
      {"http://OFFSITE:80/base/", true},
      {"http://127.0.0.1.OFFSITE", true},
      {"http://localhost.OFFSITE", true},
      {"http://" + std::string(testing::kOffsiteAddress), true},
      {"http://[::]", true},
      {"http://127.0.0.1:PORT", false},
      {"HTTP://LOCALHOST:PORT", false},
      {"http://[::1]:PORT", false},
      {"http://127.9.9.9:PORT", false},
  };
  for (const auto& c : cases) {
    std::string base = c.base;
    if (auto at = base.find("PORT"); at != std::string::npos) base.replace(at, 4, port);
    if (auto at = base.find("OFFSITE"); at != std::string::npos) {
      base.replace(at, 7, testing::kOffsiteHost);
    }
    Client client = New(base, "d-1", "s-1", {.timeout = 2s});
    Outcomes o = runAll(client);
    std::string trimmed = base.ends_with("/") ? base.substr(0, base.size() - 1) : base;
    std::string refusal =
        "api_url \"" + trimmed + "\": plain http is only allowed to a loopback address";
    if (c.refused) {
      SCOPED_TRACE(base);
      expectAll(o, refusal, refusal);
    } else {
      EXPECT_NE(o.poll, refusal) << base;
    }
  }
  // Only the loopback bases that reach the server (127.0.0.1 and localhost) were sent anything.
  EXPECT_EQ(server->requests().size(), 10u);
}

TEST(ApiSafetyTest, APlainLoopbackBaseIsNeverProxiedNorRedirectedOffTheMachine) {
  // The proxy stands for the network: whatever reaches it has left the machine in clear text.
  testing::ScopedProxyEnv env;
  auto proxy = RawServer::Start({.steps = {{"HTTP/1.1 204 No Content\r\n\r\n"}}});
  env.Set("HTTP_PROXY", proxy->url());
  auto server = TestServer::StartHttp();
  answerEverything(*server, {.body = "{}"});
  server->OnScript("POST", "/api/v1/devices/heartbeat",
                   {{.status = 307,
                     .redirect_to = "http://" + std::string(testing::kOffsiteHost) +
                                    "/api/v1/devices/heartbeat"}});
  Client client = New(server->url(), "d-1", "s-1", {.timeout = 5s});

  auto poll = client.Poll();
  EXPECT_TRUE(poll) << poll.error().message();
  auto heartbeat = client.Heartbeat(health::Snapshot{});
  ASSERT_FALSE(heartbeat);
  EXPECT_EQ(heartbeat.error().message(),
            "Post \"http://" + std::string(testing::kOffsiteHost) +
                "/api/v1/devices/heartbeat\": redirect to a plain-http address off this machine "
                "refused");
  EXPECT_TRUE(proxy->requests().empty());
  ASSERT_EQ(server->requests().size(), 2u);
  EXPECT_EQ(server->requests()[0].Header("Authorization"), "Bearer s-1");
}

TEST(ApiSafetyTest, PasswordsInTheBaseAreHiddenInErrors) {
  auto server = TestServer::StartHttp();
  server->OnScript("GET", "/api/v1/devices/commands",
                   {{.status = 302, .redirect_to = "ftp://127.0.0.1/"}});
  static const struct {
    std::string base, error;  // URL stands for the server's address without "http://"
  } cases[] = {
      {"http://admin:hunter2@mgmt.example",
       "api_url \"http://admin:***@mgmt.example\": plain http is only allowed to a loopback "
       "address"},
      {"http://admin:hunter2@URL", "Get \"ftp://127.0.0.1/\": unsupported protocol scheme \"ftp\""},
      {"https://admin:hunter2@127.0.0.1:1",
       "Get \"https://admin:***@127.0.0.1:1/api/v1/devices/commands\": "},
      {"https://admin:hunter2@a b", "parse \"https://admin:***@a b/api/v1/devices/commands\": "},
  };
  for (const auto& c : cases) {
    std::string base = c.base;
    if (auto at = base.find("URL"); at != std::string::npos) {
      base.replace(at, 3, server->url().substr(7));
    }
    Client client = New(base, "", "", {.timeout = 2s});
    auto poll = client.Poll();
    ASSERT_FALSE(poll) << base;
    EXPECT_TRUE(poll.error().message().starts_with(c.error)) << poll.error().message();
    EXPECT_EQ(poll.error().message().find("hunter2"), std::string::npos) << poll.error().message();
  }
}

TEST(ApiSafetyTest, AnHttpsBaseIsNeverRedirectedToPlainHttp) {
  auto secure = TestServer::StartHttps();
  auto plain = TestServer::StartHttp();
  answerEverything(*plain, {.body = "{}"});
  secure->OnScript("GET", "/api/v1/devices/commands",
                   {{.status = 302, .redirect_to = plain->url() + "/api/v1/devices/commands"}});
  secure->OnScript("POST", "/api/v1/devices/heartbeat",
                   {{.status = 308, .redirect_to = plain->url() + "/api/v1/devices/heartbeat"}});
  Client client =
      New(secure->url(), "d-1", "s-1", {.timeout = 5s, .ca_file = SharedTestCa().ca_file});
  auto poll = client.Poll();
  ASSERT_FALSE(poll);
  EXPECT_EQ(poll.error().message(),
            "Get \"" + plain->url() +
                "/api/v1/devices/commands\": redirect to a non-https address refused");
  EXPECT_FALSE(client.Heartbeat(health::Snapshot{}));
  EXPECT_TRUE(plain->requests().empty());
}

}  // namespace
}  // namespace velm::api
