// Service start-up of the real agent: device key creation, the enrollment pass in every state of
// the configuration, what it stores and logs, and how the process ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "internal/json/json_reader.h"
#include "internal/platform/codec.h"
#include "tests/e2e/scenario.h"

namespace velm::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Runs the real agent through start-up against a scripted API server, whose enrollment request and
// status endpoints hand out canned replies in order. The first test takes a fresh machine from its
// first start, which creates the device key and logs a registration code, to a second start that
// finds the claim and runs one cycle. A table then covers each starting configuration and status
// reply. Two more tests cover the wait after a failed status query and enrollment replies that
// cannot be used. PublicKey() reads the public half from the stored key file, so tests can check
// that the key survives a restart.
class EnrollmentTest : public AgentTest {
 protected:
  std::string PublicKey() const {
    std::string key;
    EXPECT_TRUE(json::Decode(ReadOptional(kKeyPath).value_or(""),
                             [&](json::ObjectReader& r) { r.Text("public_key_b64", &key); }));
    return key;
  }
};

TEST_F(EnrollmentTest, NewMachineEnrollsIsClaimedAndStartsCycling) {
  auto server = StartApi();
  server->OnScript("POST", "/api/v1/enrollment/request", {MakeReply(200, kTicket)});
  server->OnScript("POST", "/api/v1/enrollment/status",
                   {MakeReply(200, R"({"status":"pending"})"), MakeReply(200, kClaimed)});
  const AgentConfig fresh = Fresh(server->url());
  WriteConfig(fresh);

  // First start: key created, one enrollment request, code logged, not claimed yet.
  ChildResult first = RunAgent({});
  // Without -once, a start that is still unclaimed logs the code and then exits 1.
  EXPECT_EQ(first.exit_status, 1);
  EXPECT_THAT(first.LogMessages(),
              ElementsAre("registration code: ABCD-EFGH (expires 2030-01-01T00:00:00Z)",
                          "device enrollment has not been claimed"));
  EXPECT_EQ(first.out, "");
  EXPECT_EQ(ReadOptional(kConfigPath), ConfigText(Pending(server->url())));
  EXPECT_EQ(ModeOf(kStateDir), 0700);
  EXPECT_EQ(ModeOf(kKeyPath), 0600);
  // ModeOf gives -1 for a file that does not exist, so no marker is written before the claim.
  EXPECT_EQ(ModeOf(kMarkerPath), -1);

  const std::string key_file = ReadOptional(kKeyPath).value_or("");
  std::string public_b64, private_b64;
  ASSERT_TRUE(json::Decode(key_file, [&](json::ObjectReader& r) {
    r.Text("public_key_b64", &public_b64);
    r.Text("private_key_b64", &private_b64);
  }));
  // The key file layout is fixed: public key first, then private key, two-space indent and no
  // trailing newline.
  EXPECT_EQ(key_file, "{\n  \"public_key_b64\": \"" + public_b64 +
                          "\",\n  \"private_key_b64\": \"" + private_b64 + "\"\n}");
  auto public_key = DecodeBase64(public_b64);
  auto private_key = DecodeBase64(private_b64);
  ASSERT_TRUE(public_key && private_key);
  ASSERT_EQ(public_key->size(), 32u);
  ASSERT_EQ(private_key->size(), 64u);
  // The private key is 64 bytes, and its last 32 bytes are the public key.
  EXPECT_EQ(private_key->substr(32), *public_key);

  auto requests = server->requests();
  ASSERT_EQ(Paths(*server), (std::vector<std::string>{"POST /api/v1/enrollment/request",
                                                      "POST /api/v1/enrollment/status"}));
  // The request sends a health snapshot and the new public key. The status query sends only the
  // ticket's enrollment id and the same key.
  EXPECT_THAT(requests[0].body, StartsWith(R"({"health":{"hostname":)"));
  EXPECT_THAT(requests[0].body, ::testing::EndsWith(R"(},"public_key":")" + public_b64 + "\"}"));
  EXPECT_EQ(requests[1].body, R"({"enrollment_id":"enr-1","public_key":")" + public_b64 + "\"}");
  // Neither enrollment call carries device credentials, because none exist yet.
  for (const auto& req : requests) {
    EXPECT_FALSE(req.HasHeader("Authorization")) << req.path;
    EXPECT_FALSE(req.HasHeader("X-Device-Id")) << req.path;
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
  }

  // Second start: no new request, the status query finds the claim, credentials are stored,
  // the marker written and one cycle run.
  ChildResult second = RunAgent({"-once"});
  EXPECT_EQ(second.exit_status, 0);
  EXPECT_THAT(second.LogMessages(), ElementsAre("activated as Org / Site / Desk"));
  EXPECT_EQ(ReadOptional(kConfigPath), ConfigText(Enrolled(server->url())));
  EXPECT_EQ(ReadOptional(kMarkerPath), "enrolled\n");
  EXPECT_EQ(ModeOf(kMarkerPath), 0644);
  EXPECT_EQ(PublicKey(), public_b64) << "the key must survive restarts";
  // The first two recorded paths belong to the first start. This start adds one status query and
  // then a cycle, and makes no new enrollment request.
  auto after = Paths(*server);
  EXPECT_THAT(std::vector<std::string>(after.begin() + 2, after.end()),
              ElementsAre("POST /api/v1/enrollment/status", "POST /api/v1/devices/heartbeat",
                          "GET /api/v1/devices/commands"));
  auto poll = server->requests_to("/api/v1/devices/commands");
  ASSERT_EQ(poll.size(), 1u);
  EXPECT_EQ(poll[0].Header("Authorization"), "Bearer secret-e2e-1");
  EXPECT_EQ(poll[0].Header("X-Device-Id"), "dev-e2e-1");
}

// Every row starts from the configuration `start` (api_url filled in) on a machine without
// device key, and runs the agent once.
struct StartRow {
  const char* name;
  AgentConfig start;
  int status_code;  // reply to the status query; the enrollment request always gets kTicket
  std::string status_body;
  // Whether -once is passed.
  bool once;
  int exit_status;
  // Expected log messages, in order.
  std::vector<std::string> logs;
  std::optional<AgentConfig> saved;  // nullopt: the file is left as it was
  // Whether the marker file must exist and contain "enrolled\n".
  bool marker;
  // Expected method and path of each request, in order.
  std::vector<std::string> requests;
};

// Adds the enrollment id, code and expiry of a pending configuration. The values match the
// scripted ticket and the code that is logged for it.
AgentConfig withEnrollment(AgentConfig c) {
  c.enrollment_id = "enr-1";
  c.enrollment_code = "ABCD-EFGH";
  c.enrollment_expires_at = "2030-01-01T00:00:00Z";
  return c;
}

TEST_F(EnrollmentTest, EveryEnrollmentStateEndsAsItShould) {
  const std::string kStatus = "POST /api/v1/enrollment/status";
  const std::string kRequest = "POST /api/v1/enrollment/request";
  const std::string kBeat = "POST /api/v1/devices/heartbeat";
  const std::string kPoll = "GET /api/v1/devices/commands";
  // The starting points are: enrolled with leftover enrollment fields, pending, and two
  // configurations that have a device id but no secret. The last of these is the configuration the
  // empty-secret row expects to be saved, with dev-9 taken from the reply.
  AgentConfig enrolled_with_leftovers = withEnrollment(Enrolled(""));
  AgentConfig pending = withEnrollment(Fresh(""));
  AgentConfig half_enrolled = Fresh("");
  half_enrolled.device_id = "dev-half";
  AgentConfig claimed_without_secret = Fresh("");
  claimed_without_secret.device_id = "dev-9";

  // A claim counts only on an exact "claimed". The same word in another letter case is not a
  // claim, and with -once it exits 0 silently. A trailing space without -once is fatal. A claimed
  // reply with an empty secret is saved and logged, yet it still ends with exit 1 even with -once.
  const StartRow rows[] = {
      {"enrolled: no enrollment traffic, even with enrollment fields present",
       enrolled_with_leftovers,
       200,
       "",
       true,
       0,
       {},
       std::nullopt,
       true,
       {kBeat, kPoll}},
      {"pending, status query fails, once: exit 0 at once",
       pending,
       500,
       "boom",
       true,
       0,
       {"enrollment pending: api 500 Internal Server Error: boom"},
       std::nullopt,
       false,
       {kStatus}},
      {"pending, status in other letter case is not claimed, once: silent exit 0",
       pending,
       200,
       R"({"status":"Claimed"})",
       true,
       0,
       {},
       std::nullopt,
       false,
       {kStatus}},
      {"pending, claimed with a trailing space is not claimed: fatal",
       pending,
       200,
       R"({"status":"claimed "})",
       false,
       1,
       {"device enrollment has not been claimed"},
       std::nullopt,
       false,
       {kStatus}},
      {"pending, claimed: credentials stored, marker, one cycle",
       pending,
       200,
       kClaimed,
       true,
       0,
       {"activated as Org / Site / Desk"},
       Enrolled(""),
       true,
       {kStatus, kBeat, kPoll}},
      {"pending, claimed with an empty secret: saved, logged, still fatal with once",
       pending,
       200,
       R"({"status":"claimed","device_id":"dev-9","device_secret":"",)"
       R"("organization":"Org","site":"Site","device_name":"Desk"})",
       true,
       1,
       {"activated as Org / Site / Desk", "device enrollment has not been claimed"},
       claimed_without_secret,
       false,
       {kStatus}},
      {"device id without secret and no enrollment: a new enrollment is requested",
       half_enrolled,
       200,
       R"({"status":"pending"})",
       true,
       0,
       {"registration code: ABCD-EFGH (expires 2030-01-01T00:00:00Z)"},
       withEnrollment(half_enrolled),
       false,
       {kRequest, kStatus}},
  };
  // Each row gets its own server, so scripted replies and recorded paths never carry over from one
  // row to the next.
  for (const StartRow& row : rows) {
    SCOPED_TRACE(row.name);
    ResetAgentPaths();
    auto server = StartApi();
    server->OnScript("POST", "/api/v1/enrollment/request", {MakeReply(200, kTicket)});
    server->OnScript("POST", "/api/v1/enrollment/status",
                     {MakeReply(row.status_code, row.status_body)});
    // Trailing slashes of the address never double the slash before the endpoint path.
    AgentConfig start = row.start;
    start.api_url = server->url() + "///";
    WriteConfig(start);

    ChildResult r =
        RunAgent(row.once ? std::vector<std::string>{"-once"} : std::vector<std::string>{});
    EXPECT_EQ(r.exit_status, row.exit_status);
    EXPECT_THAT(r.LogMessages(), ElementsAreArray(row.logs));
    if (row.saved) {
      AgentConfig saved = *row.saved;
      // The saved configuration keeps the address as written, trailing slashes included.
      saved.api_url = start.api_url;
      EXPECT_EQ(ReadOptional(kConfigPath), ConfigText(saved));
    } else {
      EXPECT_EQ(ReadOptional(kConfigPath), ConfigText(start));
    }
    EXPECT_EQ(ReadOptional(kMarkerPath),
              row.marker ? std::optional<std::string>("enrolled\n") : std::nullopt);
    EXPECT_EQ(ModeOf(kKeyPath), 0600) << "the key is created on every start, enrolled or not";
    EXPECT_EQ(Paths(*server), row.requests);
  }
}

TEST_F(EnrollmentTest, FailedStatusQueryWaitsFifteenSecondsBeforeGivingUp) {
  auto server = StartApi();
  server->OnScript("POST", "/api/v1/enrollment/status", {MakeReply(503, "maintenance")});
  WriteConfig(Pending(server->url()));
  const auto start = std::chrono::steady_clock::now();
  // The run is given 40 seconds so that the wait fits. The lower bound of 14.5 seconds leaves half
  // a second of slack for timing.
  ChildResult r = RunAgent({}, std::chrono::seconds(40));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_THAT(r.LogMessages(),
              ElementsAre("enrollment pending: api 503 Service Unavailable: maintenance",
                          "device enrollment has not been claimed"));
  EXPECT_GE(elapsed, std::chrono::milliseconds(14500));
  // One query and no retry: the agent waits and then gives up.
  EXPECT_EQ(Paths(*server), std::vector<std::string>{"POST /api/v1/enrollment/status"});
}

TEST_F(EnrollmentTest, UnusableEnrollmentRepliesEndTheProcessAndStoreNothing) {
  // An empty log_start, used for the not-JSON and wrong-type cases, only requires that the fatal
  // message is not empty. The other cases fix the start of the decoder's or the API's error text.
  static const struct {
    const char* name;
    int status;
    const char* body;
    const char* log_start;  // the fatal line's message begins with this
  } cases[] = {
      {"not json", 200, "<html>welcome</html>", ""},
      {"cut short", 200, R"({"enrollment_id":"enr-1","co)", "unexpected end of JSON input"},
      {"empty", 200, "", "unexpected end of JSON input"},
      {"wrong type", 200, R"({"enrollment_id":7,"code":"X","expires_at":"soon"})", ""},
      {"server error", 503, "maintenance", "api 503 Service Unavailable: maintenance"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetAgentPaths();
    auto server = StartApi();
    server->OnScript("POST", "/api/v1/enrollment/request", {MakeReply(c.status, c.body)});
    const AgentConfig fresh = Fresh(server->url());
    WriteConfig(fresh);
    ChildResult r = RunAgent({"-once"});
    EXPECT_EQ(r.exit_status, 1);
    auto logs = r.LogMessages();
    ASSERT_EQ(logs.size(), 1u) << r.err;
    EXPECT_THAT(logs[0], StartsWith(c.log_start));
    EXPECT_FALSE(logs[0].empty());
    // The configuration is left untouched, and no status query follows the failed request.
    EXPECT_EQ(ReadOptional(kConfigPath), ConfigText(fresh));
    EXPECT_EQ(Paths(*server), std::vector<std::string>{"POST /api/v1/enrollment/request"});
  }
}

}  // namespace
}  // namespace velm::e2e
