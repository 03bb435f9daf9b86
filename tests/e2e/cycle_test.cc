// One cycle of an enrolled agent: the heartbeat, the poll, the checks every command goes through
// in order, the results posted and the replay store left behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <regex>

#include "internal/json/json_reader.h"
#include "internal/platform/files.h"
#include "tests/e2e/scenario.h"

namespace velm::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs the real agent for one cycle against a scripted API server and checks the requests it
// sends, the results it posts and the files it leaves. now() gives the wall clock in whole
// seconds, so replay timestamps can be bracketed between the test's start and its end.
// replayEntries() reads the replay store back as an id-to-time map. The dispatch test runs the
// agent twice against the same server, so the second run sees the replay store that the first run
// wrote.
int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

// Returns an empty map when the store file does not exist, which is what an empty poll leaves. A
// store that fails to decode is recorded as a failure without aborting, so the caller's checks
// still run.
std::map<std::string, int64_t> replayEntries() {
  std::optional<std::map<std::string, int64_t>> completed;
  auto text = ReadOptional(kReplayPath);
  if (!text) return {};
  EXPECT_TRUE(
      json::Decode(*text, [&](json::ObjectReader& r) { r.IntMap("completed", &completed); }));
  return completed.value_or(std::map<std::string, int64_t>{});
}

class CycleTest : public AgentTest {};

TEST_F(CycleTest, QuietCycleSendsHeartbeatAndPollWithCredentialsAndTouchesNoState) {
  auto server = StartApi();
  // The configuration already holds device credentials, so the agent skips enrollment and goes
  // straight to the heartbeat and the poll.
  WriteConfig(Enrolled(server->url()));
  ChildResult r = RunAgent({"-once"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "") << "an uneventful cycle logs nothing";
  EXPECT_EQ(r.out, "");
  // ElementsAre checks order as well as content: the heartbeat comes before the poll, and nothing
  // else is requested.
  EXPECT_THAT(Paths(*server),
              ElementsAre("POST /api/v1/devices/heartbeat", "GET /api/v1/devices/commands"));
  auto beats = server->requests_to("/api/v1/devices/heartbeat");
  auto polls = server->requests_to("/api/v1/devices/commands");
  ASSERT_EQ(beats.size(), 1u);
  ASSERT_EQ(polls.size(), 1u);
  const auto& beat = beats[0];
  EXPECT_EQ(beat.Header("Authorization"), "Bearer secret-e2e-1");
  EXPECT_EQ(beat.Header("X-Device-Id"), "dev-e2e-1");
  EXPECT_EQ(beat.Header("Content-Type"), "application/json");
  // The snapshot in the agent's compact form, keys in record order.
  static const std::regex snapshot(
      R"(^\{"hostname":"[^"]*","os":"[^"]*","arch":"amd64","kernel":"[^"]*",)"
      R"("uptime_seconds":\d+,"memory_total_mb":\d+,"memory_used_mb":-?\d+,)"
      R"("disk_total_gb":[0-9.e+-]+,"disk_free_gb":[0-9.e+-]+,"corvane_version":"[^"]*",)"
      R"("agent_version":"0\.8\.5","hardware":\{.*\},"reliability":\{"failed_service_count":0,)"
      R"("critical_event_count_24h":0,"crash_count_24h":0\},"security":\{.*\},)"
      R"("collected_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\}$)");
  // regex_match must cover the whole body, so an extra, missing or reordered key fails the test,
  // and so does any whitespace. Only the hardware and security members are free in content.
  EXPECT_TRUE(std::regex_match(beat.body, snapshot)) << beat.body;
  const auto& poll = polls[0];
  EXPECT_EQ(poll.Header("Authorization"), "Bearer secret-e2e-1");
  EXPECT_EQ(poll.Header("X-Device-Id"), "dev-e2e-1");
  // The poll is a GET with no body, so it must not declare a content type.
  EXPECT_FALSE(poll.HasHeader("Content-Type"));
  EXPECT_EQ(poll.body, "");

  // After a quiet cycle the marker exists with mode 0644 and the configuration file is byte for
  // byte what was written, so the cycle rewrote nothing.
  EXPECT_EQ(ReadOptional(kMarkerPath), "enrolled\n");
  EXPECT_EQ(ModeOf(kMarkerPath), 0644);
  EXPECT_EQ(ModeOf(kReplayPath), -1) << "an empty poll leaves the replay store alone";
  EXPECT_EQ(ReadOptional(kConfigPath), ConfigText(Enrolled(server->url())));
}

TEST_F(CycleTest, EveryCheckDecidesItsOutcomeAndEveryCommandIsRecordedOnce) {
  // The fake apt-get writes one line to stdout and one to stderr, then exits 100. The expected
  // c-fails result has both lines in that order and the exit status as its error.
  FakeProgram("apt-get",
              "echo 'Reading package lists...'\n"
              "echo 'E: Unable to locate package vim' >&2\n"
              "exit 100\n");
  const int64_t t = now();
  // Seeded as handled yesterday.
  ASSERT_TRUE(MakeDirs(kStateDir, 0700));
  // c-seen is stored 86400 seconds before t. It is still rejected as replayed, and afterwards it
  // carries a time from this run.
  velm::testing::WriteTestFile(
      kReplayPath, "{\"completed\":{\"c-seen\":" + std::to_string(t - 86400) + "}}", 0600);

  // One command per check, each decided with what only the real binary has: the device id and
  // key from its configuration file, the replay store on disk, the system clock. Every way each
  // check can refuse a command is in the unit tables: CycleTest.EveryOutcomeIsPostedAndRecorded
  // (cmd/velm-health-agent/cycle_test.cc) and VerifyTest / VerifyWithAnyKeyTest
  // (internal/crypto/signature_test.cc).
  auto other = Command("c-other", "HEALTH_CHECK");
  other.DeviceID = "dev-someone-else";
  auto expired = Command("c-expired", "HEALTH_CHECK");
  expired.ExpiresAtUnix = t - 1;
  auto tampered = Sign(Command("c-tampered", "INSTALL_PACKAGE", "vim"));
  // Changed after signing, so only the signature check can catch it.
  tampered.PackageName = "htop";

  // Results are posted in this order. The second c-dup is rejected because the first c-dup was
  // recorded earlier in the same run.
  const std::vector<crypto::SignedCommand> commands = {
      Sign(other),
      Sign(Command("c-seen", "HEALTH_CHECK")),
      Sign(expired),
      tampered,
      Sign(Command("c-dup", "HEALTH_CHECK")),
      Sign(Command("c-dup", "HEALTH_CHECK")),
      Sign(Command("c-fails", "INSTALL_PACKAGE", "vim")),
  };

  auto server = StartApi(commands);
  WriteConfig(Enrolled(server->url()));
  ChildResult r = RunAgent({"-once"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");

  const std::string rejected = "rejected";
  // A success carries no error key, and an expiry has its own "expired" status rather than
  // "rejected".
  const std::vector<std::pair<std::string, std::string>> want = {
      {"c-other", R"({"status":"rejected","output":"","error":"wrong device id"})"},
      {"c-seen", ResultJson(rejected, "", "replayed command")},
      {"c-expired", R"({"status":"expired","output":"","error":"command expired"})"},
      {"c-tampered", ResultJson(rejected, "", "invalid command signature")},
      {"c-dup", R"({"status":"success","output":"health check requested"})"},
      {"c-dup", ResultJson(rejected, "", "replayed command")},
      {"c-fails",
       ResultJson("failed", "Reading package lists...\nE: Unable to locate package vim\n",
                  "exit status 100")},
  };
  auto results = Results(*server);
  ASSERT_EQ(results.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(results[i].command_id, want[i].first) << i;
    EXPECT_EQ(results[i].body, want[i].second) << want[i].first;
  }
  // Only c-fails reached execution. Every other command was stopped by a check.
  EXPECT_THAT(Calls("apt-get"), ElementsAre("[install] [-y] [--no-install-recommends] [vim]"))
      << "only the command that passed every check runs";

  // Every id is recorded with the time of this run, the replayed one refreshed.
  const std::string store = ReadOptional(kReplayPath).value_or("");
  EXPECT_EQ(ModeOf(kReplayPath), 0600);
  // rfind with position 0 is a starts-with test. The store is indented by two spaces and opens
  // with c-dup, the id that sorts first.
  EXPECT_EQ(store.rfind("{\n  \"completed\": {\n    \"c-dup\": ", 0), 0u) << store;
  EXPECT_EQ(store.back(), '}');
  auto entries = replayEntries();
  std::vector<std::string> ids;
  for (const auto& [id, when] : entries) {
    ids.push_back(id);
    // t was taken before the run, so c-seen's seeded time of t - 86400 passes this bound only
    // because the run rewrote it.
    EXPECT_GE(when, t) << id;
    EXPECT_LE(when, now()) << id;
  }
  // Rejected, expired and failed ids are all recorded, and c-dup appears only once.
  EXPECT_THAT(ids, ElementsAre("c-dup", "c-expired", "c-fails", "c-other", "c-seen", "c-tampered"));

  // The server sends the same list again: nothing runs a second time. The device check still
  // comes before the replay check.
  ChildResult again = RunAgent({"-once"});
  EXPECT_EQ(again.exit_status, 0);
  auto second = Results(*server);
  // The server keeps results across runs, so the second run's seven results follow the first run's
  // seven.
  ASSERT_EQ(second.size(), 2 * want.size());
  for (size_t i = want.size(); i < second.size(); ++i) {
    const std::string& id = second[i].command_id;
    const bool other_device = id == "c-other";
    EXPECT_EQ(second[i].body,
              ResultJson(rejected, "", other_device ? "wrong device id" : "replayed command"))
        << id;
  }
  // Still the single call from the first run.
  EXPECT_EQ(Calls("apt-get").size(), 1u);
}

TEST_F(CycleTest, HeartbeatFailureDoesNotStopThePollAndItsCommands) {
  auto server = StartApi({Sign(Command("c-1", "HEALTH_CHECK"))});
  // Only the heartbeat fails, with an empty body, which is why the logged message ends right after
  // the colon.
  server->OnScript("POST", "/api/v1/devices/heartbeat", {MakeReply(500, "")});
  WriteConfig(Enrolled(server->url()));
  ChildResult r = RunAgent({"-once"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_THAT(r.LogMessages(), ElementsAre("heartbeat: api 500 Internal Server Error: "));
  auto results = Results(*server);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].body, ResultJson("success", "health check requested"));
}

TEST_F(CycleTest, BrokenServerKeyRejectsEveryCommandWithTheKeyError) {
  auto server = StartApi({Sign(Command("c-1", "HEALTH_CHECK")), Sign(Command("c-2", "REBOOT"))});
  static const struct {
    const char* key;
    const char* error;
  } cases[] = {
      {"", "invalid server public key length"},
      {"AAAA", "invalid server public key length"},
      {"a-b_", "decode public key: illegal base64 data at input byte 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // Each round needs a fresh replay store. Otherwise c-1 and c-2, recorded by the previous
    // round, would be rejected as replayed, because the replay check runs before the signature
    // check.
    ResetAgentPaths();
    AgentConfig config = Enrolled(server->url());
    config.server_public_key_b64 = c.key;
    WriteConfig(config);
    // Counts are taken relative to the results kept from earlier rounds.
    const size_t before = Results(*server).size();
    ChildResult r = RunAgent({"-once"});
    EXPECT_EQ(r.exit_status, 0);
    auto results = Results(*server);
    ASSERT_EQ(results.size(), before + 2);
    for (size_t i = before; i < results.size(); ++i) {
      EXPECT_EQ(results[i].body, ResultJson("rejected", "", c.error));
    }
  }
  EXPECT_THAT(Calls("systemd-run"), IsEmpty());
}

}  // namespace
}  // namespace velm::e2e
