// Every failure row against real servers: statuses, transport failures, hostile or broken replies,
// time-outs, and the two safety rules of the client.
#include <gtest/gtest.h>

#include "internal/api/client.h"
#include "internal/testserver/test_server.h"

namespace velm::api {
namespace {

using testing::RawServer;
using testing::Reply;
using testing::SharedTestCa;
using testing::TestServer;
using namespace std::chrono_literals;

// The text of each operation's error, or "" when it succeeded; values must be empty on error.
struct Outcomes {
  std::string enrollment, status, heartbeat, poll, result;
};

Outcomes runAll(Client& client) {
  Outcomes o;
  auto e = client.RequestEnrollment("PK", health::Snapshot{});
  if (e.error) {
    o.enrollment = e.error->message();
    EXPECT_EQ(e.value.EnrollmentID + e.value.Code + e.value.ExpiresAt, "");
  }
  auto s = client.EnrollmentStatus("e-1", "PK");
  if (s.error) {
    o.status = s.error->message();
    EXPECT_EQ(s.value.Status + s.value.DeviceID + s.value.DeviceSecret, "");
  }
  if (auto h = client.Heartbeat(health::Snapshot{}); !h) o.heartbeat = h.error().message();
  auto p = client.Poll();
  if (p.error) {
    o.poll = p.error->message();
    EXPECT_TRUE(p.value.empty());
  }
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

TEST(ApiFailureTest, AReplyThatStartsTooLateIsATimeOut) {
  auto server = TestServer::StartHttp();
  answerEverything(*server, {.body = "{}", .delay = 2s});
  Client client = New(server->url(), "", "", {.timeout = 200ms});
  auto poll = client.Poll();
  ASSERT_TRUE(poll.error);
  EXPECT_TRUE(poll.error->message().starts_with("Get \"" + server->url() +
                                                "/api/v1/devices/commands\": Operation timed out"))
      << poll.error->message();
  auto heartbeat = client.Heartbeat(health::Snapshot{});
  ASSERT_FALSE(heartbeat);
  EXPECT_NE(heartbeat.error().message().find("timed out"), std::string::npos);
}

TEST(ApiFailureTest, EnormousRepliesAreReadWhole) {
  // 16 MiB of white space around the document, sent compressed so the test stays quick.
  const std::string padding(8 << 20, ' ');
  auto server = TestServer::StartHttp();
  server->OnScript("GET", "/api/v1/devices/commands",
                   {{.body = testing::Gzip(padding + R"({"commands":[{"id":"c-1"}]})" + padding),
                     .headers = {{"Content-Encoding", "gzip"}}}});
  Client client = New(server->url(), "", "", {.timeout = 10s});
  auto poll = client.Poll();
  ASSERT_FALSE(poll.error) << poll.error->message();
  ASSERT_EQ(poll.value.size(), 1u);
  EXPECT_EQ(poll.value[0].ID, "c-1");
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
      {"http://mgmt.example", true},
      {"http://mgmt.example:80/base/", true},
      {"http://127.0.0.1.nip.example", true},
      {"http://localhost.example", true},
      {"http://10.0.0.1", true},
      {"http://[::2]", true},
      {"http://127.0.0.1:PORT", false},
      {"HTTP://LOCALHOST:PORT", false},
      {"http://[::1]:PORT", false},
      {"http://127.9.9.9:PORT", false},
  };
  for (const auto& c : cases) {
    std::string base = c.base;
    if (auto at = base.find("PORT"); at != std::string::npos) base.replace(at, 4, port);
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
  ASSERT_TRUE(poll.error);
  EXPECT_EQ(poll.error->message(),
            "Get \"" + plain->url() +
                "/api/v1/devices/commands\": redirect to a non-https address refused");
  EXPECT_FALSE(client.Heartbeat(health::Snapshot{}));
  EXPECT_TRUE(plain->requests().empty());
}

}  // namespace
}  // namespace velm::api
