// The five endpoints against a real test server over HTTP and HTTPS: what is sent, byte for byte,
// and how replies are decoded.
#include "internal/api/client.h"

#include <gtest/gtest.h>

#include "internal/json/json_writer.h"
#include "internal/testserver/test_server.h"
#include "version.h"

namespace velm::api {
namespace {

using testing::RawServer;
using testing::Reply;
using testing::SharedTestCa;
using testing::TestServer;
using namespace std::chrono_literals;

health::Snapshot testSnapshot() {
  health::Snapshot s;
  s.Hostname = "desk-7";
  s.OS = "Corvane 2.1 <beta> & co";
  s.Arch = "amd64";
  s.Kernel = "6.1.0-18-amd64";
  s.UptimeSeconds = 3600;
  s.MemoryTotalMB = 15885;
  s.MemoryUsedMB = 4096;
  s.DiskTotalGB = 465.25;
  s.DiskFreeGB = 0.0001;
  s.AgentVersion = VELM_VERSION;
  s.Security.Status = "healthy";
  s.CollectedAt = "2026-12-15T04:50:39Z";
  return s;
}

std::string snapshotJson(const health::Snapshot& s) {
  json::Writer w;
  health::WriteJson(w, s);
  return *w.Finish();
}

class ApiClientTest : public ::testing::TestWithParam<bool> {
 protected:
  ApiClientTest()
      : server_(GetParam() ? TestServer::StartHttps() : TestServer::StartHttp()),
        client_(New(server_->url(), "", "", {.timeout = 5s, .ca_file = SharedTestCa().ca_file})) {}

  std::unique_ptr<TestServer> server_;
  Client client_;
};

INSTANTIATE_TEST_SUITE_P(Schemes, ApiClientTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Https" : "Http"; });

TEST_P(ApiClientTest, EnrollmentSendsSortedMapsWithoutCredentials) {
  server_->OnScript("POST", "/api/v1/enrollment/request",
                    {{.body = R"({"enrollment_id":"e-1","CODE":"K7Q-2M","expires_at":"in 1h",)"
                              R"("unknown":[1,2]})"}});
  server_->OnScript("POST", "/api/v1/enrollment/status",
                    {{.body = R"({"status":"claimed","device_id":"d-1","device_secret":"s-1",)"
                              R"("organization":"Org","site":"HQ","device_name":"desk-7"})"}});
  const health::Snapshot snapshot = testSnapshot();

  auto enrollment = client_.RequestEnrollment("PK+/=", snapshot);
  ASSERT_TRUE(enrollment) << enrollment.error().message();
  EXPECT_EQ(enrollment->EnrollmentID, "e-1");
  EXPECT_EQ(enrollment->Code, "K7Q-2M");
  EXPECT_EQ(enrollment->ExpiresAt, "in 1h");

  auto activation = client_.EnrollmentStatus("e-1", "PK+/=");
  ASSERT_TRUE(activation) << activation.error().message();
  EXPECT_EQ(activation->Status, "claimed");
  EXPECT_EQ(activation->DeviceID, "d-1");
  EXPECT_EQ(activation->DeviceSecret, "s-1");
  EXPECT_EQ(activation->Organization, "Org");
  EXPECT_EQ(activation->Site, "HQ");
  EXPECT_EQ(activation->DeviceName, "desk-7");

  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body,
            "{\"health\":" + snapshotJson(snapshot) + ",\"public_key\":\"PK+/=\"}");
  EXPECT_EQ(requests[1].body, R"({"enrollment_id":"e-1","public_key":"PK+/="})");
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_FALSE(r.HasHeader("Authorization"));
    EXPECT_FALSE(r.HasHeader("X-Device-Id"));
  }
}

TEST_P(ApiClientTest, CycleTrafficCarriesTheCredentials) {
  server_->OnScript("GET", "/api/v1/devices/commands",
                    {{.body = R"({"commands":[)"
                              R"({"id":"c-1","device_id":"d-1","action":"HEALTH_CHECK",)"
                              R"("issued_at_unix":100,"expires_at_unix":700,"nonce":"n-1",)"
                              R"("signature":"c2ln"},)"
                              R"({"id":"c-2","action":"REBOOT","issued_at_unix":-5}]})"}});
  server_->OnScript("POST", "/api/v1/devices/heartbeat", {{.status = 204}});
  server_->OnScript("POST", "/api/v1/commands/c-1/result", {{.status = 202, .body = "ignored"}});
  client_.SetCredentials("d-1", "s-1");
  const health::Snapshot snapshot = testSnapshot();

  auto heartbeat = client_.Heartbeat(snapshot);
  EXPECT_TRUE(heartbeat) << heartbeat.error().message();
  auto poll = client_.Poll();
  ASSERT_TRUE(poll) << poll.error().message();
  ASSERT_EQ(poll->size(), 2u);
  EXPECT_EQ((*poll)[0].ID, "c-1");
  EXPECT_EQ((*poll)[0].DeviceID, "d-1");
  EXPECT_EQ((*poll)[0].Action, "HEALTH_CHECK");
  EXPECT_EQ((*poll)[0].IssuedAtUnix, 100);
  EXPECT_EQ((*poll)[0].ExpiresAtUnix, 700);
  EXPECT_EQ((*poll)[0].Nonce, "n-1");
  EXPECT_EQ((*poll)[0].SignatureB64, "c2ln");
  EXPECT_EQ((*poll)[1].ID, "c-2");
  EXPECT_EQ((*poll)[1].IssuedAtUnix, -5);
  auto failed = client_.Result("c-1", {.Status = "failed", .Output = "", .Error = "boom"});
  EXPECT_TRUE(failed) << failed.error().message();
  auto success = client_.Result("c-1", {.Status = "success", .Output = "ok\n"});
  EXPECT_TRUE(success) << success.error().message();

  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].path, "/api/v1/devices/heartbeat");
  EXPECT_EQ(requests[0].body, snapshotJson(snapshot));
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].path, "/api/v1/devices/commands");
  EXPECT_EQ(requests[1].body, "");
  EXPECT_FALSE(requests[1].HasHeader("Content-Type"));
  EXPECT_EQ(requests[2].body, R"({"status":"failed","output":"","error":"boom"})");
  EXPECT_EQ(requests[3].body, R"({"status":"success","output":"ok\n"})");
  for (const auto& r : requests) {
    EXPECT_EQ(r.Header("Authorization"), "Bearer s-1") << r.path;
    EXPECT_EQ(r.Header("X-Device-Id"), "d-1") << r.path;
  }
  EXPECT_EQ(server_->connections(), 1);
}

// `count` copies of `element` as the poll's command list.
std::string pollOf(size_t count, std::string_view element) {
  std::string body = R"({"commands":[)";
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) body += ',';
    body += element;
  }
  return body + "]}";
}

TEST_P(ApiClientTest, PollRepliesDecodeByTheReadingRules) {
  const std::string longest_id(kMaxCommandIdBytes, 'i');
  // Bytes that are not UTF-8 decode to three bytes each.
  const std::string long_raw_id(kMaxCommandIdBytes / 3 + 1, '\xff');
  const struct {
    int status;
    std::string body;
    size_t commands;    // decoded when there is no error
    std::string error;  // empty: none; else the start of the error text
  } cases[] = {
      {200, "{}", 0, ""},
      {200, R"({"commands":null})", 0, ""},
      {200, R"({"commands":[]})", 0, ""},
      {200, " {\"Commands\":[{\"ID\":\"c-9\"}]}\n", 1, ""},
      {204, "", 0, "unexpected end of JSON input"},
      {200, R"({"commands":[{"id":"c-1"},)", 0, "unexpected end of JSON input"},
      {200, "<html>busy</html>", 0, "json: "},
      {200, R"({"commands":[{"id":"c-1"}]} {})", 0, "json: "},
      {200, R"({"commands":[{"id":"c-1"},{"id":"c-2","issued_at_unix":"5"}]})", 0,
       "json: cannot decode"},
      {200, R"({"commands":[{"id":"c-1","expires_at_unix":1.5}]})", 0, "json: cannot decode"},
      {200, R"({"commands":{"id":"c-1"}})", 0, "json: cannot decode"},
      // At most kMaxPollCommands commands, and ids of at most kMaxCommandIdBytes: a longer poll
      // is refused whole.
      {200, pollOf(kMaxPollCommands, "{}"), kMaxPollCommands, ""},
      {200, pollOf(kMaxPollCommands + 1, "{}"), 0,
       R"(json: field "commands" holds more than 10000 elements)"},
      {200, pollOf(kMaxPollCommands + 1, "0"), 0,
       R"(json: field "commands" holds more than 10000 elements)"},
      {200, pollOf(3, R"({"id":")" + longest_id + R"("})"), 3, ""},
      {200, R"({"commands":[{"id":"c-1"},{"id":")" + longest_id + R"(x"}]})", 0,
       "command 2: id of 257 bytes, more than 256"},
      {200, R"({"commands":[{"id":")" + long_raw_id + R"("}]})", 0,
       "command 1: id of 258 bytes, more than 256"},
  };
  client_.SetCredentials("d-1", "s-1");
  for (const auto& c : cases) {
    server_->OnScript("GET", "/api/v1/devices/commands", {{.status = c.status, .body = c.body}});
    auto poll = client_.Poll();
    if (c.error.empty()) {
      ASSERT_TRUE(poll) << c.body << ": " << poll.error().message();
      EXPECT_EQ(poll->size(), c.commands) << c.body;
    } else {
      ASSERT_FALSE(poll) << c.body;
      EXPECT_TRUE(poll.error().message().starts_with(c.error)) << poll.error().message();
    }
  }
}

TEST(ApiClientBaseTest, TrailingSlashesAreDroppedAndAnEmptyBaseFails) {
  auto server = TestServer::StartHttp();
  server->OnScript("GET", "/base/api/v1/devices/commands", {{.body = "{}"}});
  Client client = New(server->url() + "/base///", "", "", {.timeout = 5s});
  EXPECT_EQ(client.baseURL(), server->url() + "/base");
  auto poll = client.Poll();
  EXPECT_TRUE(poll) << poll.error().message();
  ASSERT_EQ(server->requests().size(), 1u);
  EXPECT_EQ(server->requests()[0].path, "/base/api/v1/devices/commands");

  Client empty = New("/", "d-1", "s-1", {.timeout = 5s});
  EXPECT_EQ(empty.baseURL(), "");
  auto failed = empty.Poll();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "Get \"/api/v1/devices/commands\": unsupported protocol scheme \"\"");
  auto heartbeat = empty.Heartbeat(testSnapshot());
  ASSERT_FALSE(heartbeat);
  EXPECT_EQ(heartbeat.error().message(),
            "Post \"/api/v1/devices/heartbeat\": unsupported protocol scheme \"\"");
}

TEST(ApiClientHeaderTest, HeadersGoOutWithCanonicalNames) {
  static const struct {
    std::string device_id, secret;
    std::string want;  // the header lines after Accept-Encoding
  } cases[] = {
      {"d-1", "s-1", "Authorization: Bearer s-1\r\nX-Device-Id: d-1\r\n\r\n"},
      {"", "s-1", "Authorization: Bearer s-1\r\nX-Device-Id:\r\n\r\n"},
      {"d-1", "", "\r\n"},
  };
  for (const auto& c : cases) {
    auto raw = RawServer::Start({.steps = {{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"}}});
    Client client = New(raw->url(), c.device_id, c.secret, {.timeout = 5s});
    auto poll = client.Poll();
    ASSERT_TRUE(poll) << poll.error().message();
    ASSERT_EQ(raw->requests().size(), 1u);
    const std::string wire = raw->requests()[0];
    EXPECT_TRUE(wire.starts_with("GET /api/v1/devices/commands HTTP/1.1\r\n")) << wire;
    EXPECT_TRUE(wire.ends_with("Accept-Encoding: gzip\r\n" + c.want)) << wire;
  }
}

}  // namespace
}  // namespace velm::api
