/*
 * Tests for the cycle: tables of boundary cases for Expired and UnixSeconds, then RunCycle against
 * a scripted HTTP test server, a replay store in a temporary directory, a fixed wall clock and
 * commands signed by a test server key. CycleTest builds the configuration, context and key. Each
 * test scripts the heartbeat and poll replies, runs a cycle with stderr captured, then checks the
 * posted result requests in order and the decoded replay store. `accepted_` lives as long as the
 * fixture, so several runCycle calls in one test act like cycles of one process. RetryResultsTest
 * adds an outbox file and reopens it to stand for a restart.
 */
#include "cmd/velm-health-agent/cycle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <functional>
#include <limits>

#include "cmd/velm-health-agent/driver_test_util.h"
#include "cmd/velm-health-agent/trust.h"
#include "internal/platform/files.h"
#include "internal/state/replay_store.h"
#include "internal/testing/fake_programs.h"
#include "internal/testing/fd_capture.h"
#include "internal/testing/temp_dir.h"
#include "internal/testserver/test_server.h"
#include "tools/dev-server/messages.h"

namespace velm::driver {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;
using testing::EscapeRegex;
using testing::LogLine;
using ::testing::MatchesRegex;
using velm::testing::FdCapture;
using velm::testing::RecordedRequest;
using velm::testing::Reply;
using velm::testing::TestServer;

// Builds an instant from whole seconds plus nanoseconds. The nanoseconds may be negative: at(0,
// -1) is one nanosecond before the epoch. The sum is cast to the system clock's own duration.
system_clock::time_point at(int64_t unix_seconds, int64_t extra_nanos = 0) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      seconds(unix_seconds) + nanoseconds(extra_nanos)));
}

// Traced through Expired: at(1000) against expiry 1000 gives equal whole seconds and no remainder,
// so not expired. 1000 s + 1 ns has equal seconds and a remainder, so expired. For kMax only whole
// seconds are compared, so nothing overflows. For -10 at -20, -20 is not above -10, so not
// expired.
TEST(ExpiredTest, ExpiryIsTheStartOfTheSecond) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  static const struct {
    int64_t expires;
    system_clock::time_point now;
    bool expired;
  } cases[] = {
      {1000, at(999), false},
      {1000, at(999, 999'999'999), false},
      {1000, at(1000), false},  // the very instant at which the second begins
      {1000, at(1000, 1), true},
      {1000, at(1000, 500'000'000), true},
      {1000, at(1001), true},
      {0, at(0), true},  // no expiry given
      {0, at(-5), true},
      {-1, at(0), true},
      {-10, at(-20), false},
      {kMax, at(1'800'000'000), false},
      {std::numeric_limits<int64_t>::min(), at(0), true},
  };
  // Each failure prints the expiry and the raw clock count, because the row alone is not named.
  for (const auto& c : cases) {
    EXPECT_EQ(Expired(c.expires, c.now), c.expired)
        << c.expires << " at " << c.now.time_since_epoch().count();
  }
}

// Rounding is toward negative infinity, not toward zero. -1 s + 0.5 s is -0.5 s and floors to -1.
// One nanosecond before the epoch also floors to -1, not 0.
TEST(UnixSecondsTest, RoundsDown) {
  EXPECT_EQ(UnixSeconds(at(1000, 999'999'999)), 1000);
  EXPECT_EQ(UnixSeconds(at(1000)), 1000);
  EXPECT_EQ(UnixSeconds(at(-1, 500'000'000)), -1);
  EXPECT_EQ(UnixSeconds(at(0, -1)), -1);
}

// UnixSeconds floors kNow + 0.5 s to kNow, so every record and every result time in these tests is
// kNow. An expiry of exactly kNow has already passed.
constexpr int64_t kNow = 1'800'000'000;  // the cycle's wall clock reads kNow + 0.5 s

class CycleTest : public ::testing::Test {
 protected:
  // The heartbeat is scripted to 200 by default, so a test that scripts only the poll still gets a
  // clean first exchange. The store path sits in a "lib" directory that does not exist yet; the
  // first store write creates it.
  CycleTest() : server_(TestServer::StartHttp()) {
    server_->OnScript("POST", "/api/v1/devices/heartbeat", {{.status = 200}});
    config_.APIURL = server_->url();
    config_.DeviceID = "dev-1";
    config_.DeviceSecret = "secret-1";
    config_.ServerPublicKey = key_.PublicKeyB64();
    config_.AllowedPackages = std::vector<std::string>{"vim", "htop"};
    context_.server_keys = TrustedServerKeys(config_);
    context_.replay_store_path = dir_.Join("lib/completed-commands.json");
    // Half a second past kNow, so the sub-second branch of Expired decides the expiry-at-kNow
    // cases.
    context_.wall_now = [] { return at(kNow, 500'000'000); };
    context_.collect = [] { return testing::TestSnapshot(); };
  }

  // A command for this device, valid for a minute, signed by the server.
  crypto::SignedCommand command(std::string id, std::string action = "HEALTH_CHECK",
                                std::string package = "") {
    // The command is signed after every field is set. A test that changes a field afterwards and
    // does not call key_.Signed again gets a bad signature; re-signing lets only the intended
    // check fail.
    crypto::SignedCommand c;
    c.ID = std::move(id);
    c.DeviceID = "dev-1";
    c.Action = std::move(action);
    c.PackageName = std::move(package);
    c.Nonce = "n-" + c.ID;
    c.IssuedAtUnix = kNow - 10;
    c.ExpiresAtUnix = kNow + 60;
    return key_.Signed(c);
  }

  // Each call replaces the commands reply for the next poll.
  void poll(const std::vector<crypto::SignedCommand>& commands) {
    server_->OnScript("GET", "/api/v1/devices/commands",
                      {{.status = 200, .body = devserver::CommandsJson(commands)}});
  }

  // Records `id` in the replay store as an earlier process did.
  void recordedEarlier(std::string_view id, int64_t when) {
    // A separate AcceptedIds, so the id reaches only the file and not `accepted_`, as if an
    // earlier process had run it.
    state::AcceptedIds earlier_process;
    state::ReplayCycle earlier(context_.replay_store_path, earlier_process);
    ASSERT_TRUE(earlier.RecordAccepted(id, when));
  }

  // Runs one cycle and returns what it logged.
  std::string runCycle() {
    // A fresh client for every cycle. The report is dropped; only the logged text and the server's
    // recorded requests are checked.
    api::Client client = api::New(config_.APIURL, config_.DeviceID, config_.DeviceSecret);
    FdCapture err(STDERR_FILENO);
    RunCycle(client, config_, context_, accepted_);
    return err.Finish();
  }

  // (path, body) of every result posted, in order.
  std::vector<std::pair<std::string, std::string>> results() const {
    std::vector<std::pair<std::string, std::string>> posted;
    // Only result posts match this prefix; the heartbeat and poll paths do not.
    for (const RecordedRequest& r : server_->requests()) {
      if (r.path.starts_with("/api/v1/commands/")) posted.emplace_back(r.path, r.body);
    }
    return posted;
  }

  std::map<std::string, int64_t> recorded() const {
    state::ReplayStore store;
    std::string text = velm::testing::ReadTestFile(context_.replay_store_path);
    // The store must always decode. An absent "completed" map counts as empty.
    EXPECT_TRUE(state::DecodeReplayStore(text, &store));
    return store.Completed.value_or(std::map<std::string, int64_t>{});
  }

  bool storeExists() const { return access(context_.replay_store_path.c_str(), F_OK) == 0; }

  velm::testing::ScopedTempDir dir_;
  std::unique_ptr<TestServer> server_;
  testing::ServerKey key_;
  config::Config config_;
  CycleContext context_;
  // Ids accepted in earlier runCycle calls of the same test are seen as replays even when the
  // store cannot be written.
  state::AcceptedIds accepted_;  // the service keeps it across cycles
};

std::pair<std::string, std::string> result(const std::string& id, const std::string& body) {
  return {"/api/v1/commands/" + id + "/result", body};
}

// One poll carries every kind of outcome. Results are posted in the order the commands appear in
// the reply.
TEST_F(CycleTest, EveryOutcomeIsPostedAndRecorded) {
  velm::testing::FakePrograms programs;
  programs.Add("apt-get", "printf 'E: Unable to locate package\\n'; exit 100");
  // Written at kNow - 100. The expected map below has kNow for it, because the rejection records
  // it again at the current second.
  recordedEarlier("c-seen", kNow - 100);

  crypto::SignedCommand other = command("c-other");
  // Differs from the configured id only in case: the device check compares exactly.
  other.DeviceID = "DEV-1";
  other = key_.Signed(other);
  crypto::SignedCommand no_device = command("c-nodev");
  no_device.DeviceID = "";
  no_device = key_.Signed(no_device);
  crypto::SignedCommand expiring_now = command("c-expiring");
  expiring_now.ExpiresAtUnix = kNow;  // the current second has begun: expired
  expiring_now = key_.Signed(expiring_now);
  crypto::SignedCommand no_expiry = command("c-noexpiry");
  no_expiry.ExpiresAtUnix = 0;
  no_expiry = key_.Signed(no_expiry);
  crypto::SignedCommand expired_unsigned = command("c-expired-unsigned");
  expired_unsigned.ExpiresAtUnix = kNow - 1;
  // With no signature the command is still reported as expired, because vet checks expiry before
  // verifying.
  expired_unsigned.SignatureB64 = "";  // the expiry decides before the signature is looked at
  crypto::SignedCommand tampered = command("c-tampered");
  // Changed without re-signing, so only the signature check fails.
  tampered.Nonce = "n-other";
  crypto::SignedCommand next_second = command("c-ok");
  next_second.ExpiresAtUnix = kNow + 1;
  next_second = key_.Signed(next_second);
  // The issue time is never compared with the clock. This command runs although it claims to be
  // issued an hour from now.
  crypto::SignedCommand issued_later = command("c-future");  // the issue time is not checked
  issued_later.IssuedAtUnix = kNow + 3600;
  issued_later.ExpiresAtUnix = kNow + 7200;
  issued_later = key_.Signed(issued_later);

  poll({other, no_device, command("c-seen"), expiring_now, no_expiry, expired_unsigned, tampered,
        next_second, issued_later, command("c-fail", "INSTALL_PACKAGE", "vim"),
        command("c-denied", "INSTALL_PACKAGE", "emacs"), command("c-ok")});
  // No line is logged: LogCommands is off and every store write succeeds.
  EXPECT_EQ(runCycle(), "");

  EXPECT_THAT(
      results(),
      ::testing::ElementsAre(
          result("c-other", R"({"status":"rejected","output":"","error":"wrong device id"})"),
          result("c-nodev", R"({"status":"rejected","output":"","error":"wrong device id"})"),
          result("c-seen", R"({"status":"rejected","output":"","error":"replayed command"})"),
          result("c-expiring", R"({"status":"expired","output":"","error":"command expired"})"),
          result("c-noexpiry", R"({"status":"expired","output":"","error":"command expired"})"),
          result("c-expired-unsigned",
                 R"({"status":"expired","output":"","error":"command expired"})"),
          result("c-tampered",
                 R"({"status":"rejected","output":"","error":"invalid command signature"})"),
          result("c-ok", R"({"status":"success","output":"health check requested"})"),
          result("c-future", R"({"status":"success","output":"health check requested"})"),
          result("c-fail", R"({"status":"failed","output":"E: Unable to locate package\n",)"
                           R"("error":"exit status 100"})"),
          result(
              "c-denied",
              R"({"status":"failed","output":"","error":"package \"emacs\" is not allowlisted"})"),
          // The same id again in the same reply: the first one was recorded.
          result("c-ok", R"({"status":"rejected","output":"","error":"replayed command"})")));
  // Only c-fail reaches apt-get. c-denied names a package outside AllowedPackages, which fails
  // with no program run.
  EXPECT_EQ(programs.Calls("apt-get").size(), 1u);

  // Every command is recorded at the whole current second, whatever its outcome.
  std::map<std::string, int64_t> expected;
  // Eleven ids. The second c-ok adds no entry, since it has the same id as the first.
  for (const char* id :
       {"c-other", "c-nodev", "c-seen", "c-expiring", "c-noexpiry", "c-expired-unsigned",
        "c-tampered", "c-ok", "c-future", "c-fail", "c-denied"}) {
    expected[id] = kNow;
  }
  EXPECT_EQ(recorded(), expected);
}

// A bad configured key leaves no usable server key. Every command is then rejected, and the key
// error is the posted error text.
TEST_F(CycleTest, SignatureKeyErrorsRejectEveryCommand) {
  static const struct {
    const char* key;
    const char* error;
  } cases[] = {
      {"", "invalid server public key length"},
      {"AAAA", "invalid server public key length"},
      {"-_-_", "decode public key: illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    config_.ServerPublicKey = c.key;
    context_.server_keys = TrustedServerKeys(config_);
    // The id comes from the row's index, so no iteration replays an id that an earlier iteration
    // recorded in the same store and `accepted_`.
    std::string id = std::string("c-key-") + std::to_string(&c - cases);
    poll({command(id)});
    EXPECT_EQ(runCycle(), "");
    // results() holds the posts of every earlier iteration as well, so only the last post belongs
    // to this row.
    ASSERT_FALSE(results().empty());
    EXPECT_EQ(
        results().back(),
        result(id, std::string(R"({"status":"rejected","output":"","error":")") + c.error + "\"}"))
        << c.key;
  }
}

TEST_F(CycleTest, CommandIsRecordedBeforeItsActionRuns) {
  velm::testing::FakePrograms programs;
  // The action shows what the replay store held while it ran.
  programs.Add("apt-get", "/bin/cat '" + context_.replay_store_path + "'");
  poll({command("c-install", "INSTALL_PACKAGE", "htop")});
  EXPECT_EQ(runCycle(), "");
  ASSERT_EQ(results().size(), 1u);
  // 1800000000 is kNow; the quotes are escaped because the store text is embedded in the result's
  // JSON.
  EXPECT_THAT(results()[0].second, ::testing::HasSubstr(R"(\"c-install\": 1800000000)"));
  EXPECT_EQ(recorded(), (std::map<std::string, int64_t>{{"c-install", kNow}}));
}

TEST_F(CycleTest, HeartbeatAndPollFailures) {
  // A time given as a text spoils the whole reply, the well-formed commands with it.
  std::string bad_command = devserver::CommandsJson({command("c-1")});
  // The inserted command comes first in the array, ahead of the well-formed c-1. The whole reply
  // still fails to decode.
  bad_command.insert(bad_command.find('[') + 1, R"({"id":"c-0","issued_at_unix":"100"},)");
  const struct {
    const char* name;
    Reply heartbeat;
    Reply poll;
    std::string log;  // a regular expression
  } cases[] = {
      {"heartbeat fails, poll goes on",
       {.status = 500, .body = "down"},
       {.status = 200, .body = R"({"commands":[]})"},
       LogLine("heartbeat: api 500 Internal Server Error: down")},
      {"poll fails",
       {.status = 200},
       {.status = 503, .body = "busy\nlater"},
       // The body's line feed is escaped: one message, one line.
       LogLine(EscapeRegex("poll: api 503 Service Unavailable: busy\\nlater"))},
      {"both fail",
       {.status = 401, .body = ""},
       {.status = 404, .body = "no"},
       LogLine("heartbeat: api 401 Unauthorized: ") + LogLine("poll: api 404 Not Found: no")},
      {"undecodable poll discards every command",
       {.status = 200},
       {.status = 200, .body = bad_command},
       LogLine("poll: [^\n]+")},
      {"no commands", {.status = 200}, {.status = 200, .body = "{}"}, ""},
      {"null commands", {.status = 204}, {.status = 200, .body = R"({"commands":null})"}, ""},
  };
  for (const auto& c : cases) {
    // A fresh server per row, so scripted replies and recorded requests do not carry over from the
    // row before.
    server_ = TestServer::StartHttp();
    config_.APIURL = server_->url();
    server_->OnScript("POST", "/api/v1/devices/heartbeat", {c.heartbeat});
    server_->OnScript("GET", "/api/v1/devices/commands", {c.poll});
    EXPECT_THAT(runCycle(), MatchesRegex(c.log)) << c.name;
    std::vector<RecordedRequest> requests = server_->requests();
    // Exactly the heartbeat and the poll: no result is posted in any row.
    ASSERT_EQ(requests.size(), 2u) << c.name;
    EXPECT_EQ(requests[0].path, "/api/v1/devices/heartbeat");
    EXPECT_EQ(requests[1].path, "/api/v1/devices/commands");
    // RunCycle returns before opening the replay store when the poll fails or is empty, so the
    // file is never created.
    EXPECT_FALSE(storeExists()) << c.name;
  }
}

TEST_F(CycleTest, SendsTheSnapshotWithDeviceCredentials) {
  poll({});
  EXPECT_EQ(runCycle(), "");
  std::vector<RecordedRequest> requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  // The heartbeat body is the collected snapshot, encoded exactly like the test helper's JSON.
  EXPECT_EQ(requests[0].body, testing::TestSnapshotJson());
  for (const RecordedRequest& r : requests) {
    EXPECT_EQ(r.Header("Authorization"), "Bearer secret-1");
    EXPECT_EQ(r.Header("X-Device-Id"), "dev-1");
  }
}

// How many times the store was put in place (renamed over) while `run` ran.
int storeWrites(const std::string& store_path, const std::function<void()>& run) {
  // The directory is watched, not the file: the store is put in place by renaming onto its name,
  // which shows up as IN_MOVED_TO. The directory must already exist, which is why callers create
  // it first.
  UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  EXPECT_TRUE(watch.valid());
  EXPECT_GE(::inotify_add_watch(watch.get(), DirName(store_path).c_str(), IN_MOVED_TO), 0);
  run();
  const std::string name = store_path.substr(store_path.rfind('/') + 1);
  int writes = 0;
  alignas(inotify_event) char buf[65536];
  // The descriptor is non-blocking, so read fails once the queued events are drained, and that
  // ends the loop.
  for (ssize_t n; (n = ::read(watch.get(), buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      auto* event = reinterpret_cast<inotify_event*>(p);
      if (event->len > 0 && name == event->name) ++writes;
      // Each event is a fixed header followed by `len` bytes of name, so the next event starts
      // after both.
      p += sizeof(inotify_event) + event->len;
    }
  }
  return writes;
}

TEST_F(CycleTest, ReplayedAcrossCyclesAndRecordRefreshed) {
  crypto::SignedCommand forged = command("c-7");
  // Changed after signing, so the signature check fails. The id is still recorded as handled.
  forged.Action = "REBOOT";  // changed after signing
  poll({forged});
  runCycle();
  // The same id correctly signed in a later cycle is a replay and does not run.
  context_.wall_now = [] { return at(kNow + 30); };
  poll({command("c-7")});
  runCycle();
  EXPECT_THAT(
      results(),
      ::testing::ElementsAre(
          result("c-7", R"({"status":"rejected","output":"","error":"invalid command signature"})"),
          result("c-7", R"({"status":"rejected","output":"","error":"replayed command"})")));
  // Refreshing the time alone is not worth a rewrite of the store; the next write carries it.
  EXPECT_EQ(recorded(), (std::map<std::string, int64_t>{{"c-7", kNow}}));
  // At kNow + 60, c-8 is accepted and forces a write. That write carries c-7's refreshed time, so
  // both read kNow + 60.
  context_.wall_now = [] { return at(kNow + 60); };
  poll({command("c-7"), command("c-8")});
  runCycle();
  EXPECT_EQ(recorded(), (std::map<std::string, int64_t>{{"c-7", kNow + 60}, {"c-8", kNow + 60}}));
}

TEST_F(CycleTest, AKnownIdInEveryPollDoesNotRewriteTheStore) {
  ASSERT_TRUE(MakeDirs(DirName(context_.replay_store_path), 0700));
  crypto::SignedCommand other = command("c-other");
  other.DeviceID = "dev-2";
  poll({other});
  // One write: the rejected id, written at the end of the first cycle. In later cycles the id is
  // already known, so nothing is written.
  EXPECT_EQ(storeWrites(context_.replay_store_path, [&] { EXPECT_EQ(runCycle(), ""); }), 1);
  for (int cycle = 0; cycle < 3; ++cycle) {
    poll({other});
    EXPECT_EQ(storeWrites(context_.replay_store_path, [&] { EXPECT_EQ(runCycle(), ""); }), 0);
  }
  // Four posts, one per cycle: a rejection is answered every time, even when nothing is written.
  EXPECT_EQ(results().size(), 4u);
}

TEST_F(CycleTest, ADamagedEntryLeavesTheOtherIdsSeen) {
  ASSERT_TRUE(MakeDirs(DirName(context_.replay_store_path), 0700));
  velm::testing::WriteTestFile(
      context_.replay_store_path,
      R"({"completed":{"already-run":)" + std::to_string(kNow - 100) + R"(,"broken":"x"}})", 0600);
  crypto::SignedCommand other = command("c-other");
  other.DeviceID = "dev-2";
  poll({other, command("already-run"), command("broken")});
  EXPECT_EQ(runCycle(), "");
  EXPECT_THAT(
      results(),
      ::testing::ElementsAre(
          result("c-other", R"({"status":"rejected","output":"","error":"wrong device id"})"),
          result("already-run", R"({"status":"rejected","output":"","error":"replayed command"})"),
          result("broken", R"({"status":"rejected","output":"","error":"replayed command"})")));
}

TEST_F(CycleTest, ResultAndRecordFailuresDoNotStopTheCycle) {
  // Results are refused by the server, and the store cannot be written: its directory would
  // have to be made below a regular file.
  velm::testing::WriteTestFile(dir_.Join("file"), "");
  // The store's directory would need to be created under a regular file, so every write fails with
  // "not a directory".
  context_.replay_store_path = dir_.Join("file/completed-commands.json");
  // A refused post is counted in the report. Nothing is logged for it, because LogCommands is off.
  server_->OnScript("POST", "/api/v1/commands/c-1/result", {{.status = 500, .body = "no"}});
  crypto::SignedCommand other = command("c-other");
  other.DeviceID = "dev-2";
  poll({command("c-1"), other, command("c-1"), command("c-2")});
  // One line for the cycle, however many records failed.
  const std::string store_error =
      "replay store: open " + context_.replay_store_path + ": not a directory";
  // The whole expression must match a single log line, however many record attempts failed.
  EXPECT_THAT(runCycle(), MatchesRegex(LogLine(EscapeRegex(store_error))));
  // Not recorded; the second copy still counts as handled earlier in this poll and does not run.
  EXPECT_THAT(
      results(),
      ::testing::ElementsAre(
          result("c-1", R"({"status":"success","output":"health check requested"})"),
          result("c-other", R"({"status":"rejected","output":"","error":"wrong device id"})"),
          result("c-1", R"({"status":"rejected","output":"","error":"replayed command"})"),
          result("c-2", R"({"status":"success","output":"health check requested"})")));
  EXPECT_FALSE(storeExists());

  // The next cycle of the same process still knows what it ran; the rejected id is vetted again.
  poll({command("c-1"), other, command("c-2")});
  EXPECT_THAT(runCycle(), MatchesRegex(LogLine(EscapeRegex(store_error))));
  auto later = results();
  // Four posts from the first cycle plus three from this one.
  ASSERT_EQ(later.size(), 7u);
  EXPECT_THAT(
      std::vector(later.begin() + 4, later.end()),
      ::testing::ElementsAre(
          result("c-1", R"({"status":"rejected","output":"","error":"replayed command"})"),
          result("c-other", R"({"status":"rejected","output":"","error":"wrong device id"})"),
          result("c-2", R"({"status":"rejected","output":"","error":"replayed command"})")));
}

TEST_F(CycleTest, HostilePollIsWrittenOnceAndBounded) {
  recordedEarlier("c-old", kNow - 100);
  std::vector<crypto::SignedCommand> commands;
  // 3000 rejected ids, each over 200 characters. Rejected ids are batched, and only up to a
  // per-cycle limit are recorded.
  for (int i = 0; i < 3000; ++i) {
    crypto::SignedCommand c;  // unsigned, for another device
    c.ID = std::string(200, 'x') + std::to_string(i);
    c.DeviceID = "dev-other";
    commands.push_back(c);
  }
  // 50 bytes in the poll, 300 in the store: too long to record.
  crypto::SignedCommand huge;
  huge.ID = std::string(50, '\x01');
  huge.DeviceID = "dev-other";
  commands.push_back(huge);
  poll(commands);
  // Bodiless replies: the test server writes a body apart from its head, and the two small
  // writes then wait on each other's acknowledgement for tens of milliseconds per result.
  for (const crypto::SignedCommand& c : commands) {
    // Every result path answers 204, one handler per command id.
    server_->On("POST", "/api/v1/commands/" + c.ID + "/result",
                [](const RecordedRequest&) { return Reply{.status = 204}; });
  }
  // The store already exists from recordedEarlier, so the watched directory is there.
  EXPECT_EQ(storeWrites(context_.replay_store_path, [&] { EXPECT_EQ(runCycle(), ""); }), 1);
  EXPECT_EQ(results().size(), commands.size());
  std::map<std::string, int64_t> ids = recorded();
  // The earlier id plus exactly the per-cycle limit of rejected ids. The remaining ids and the
  // huge one are dropped.
  EXPECT_EQ(ids.size(), 1 + state::kMaxRecordedRejectedIdsPerCycle);
  EXPECT_TRUE(ids.contains("c-old"));
  EXPECT_FALSE(ids.contains(huge.ID));
}

TEST_F(CycleTest, RejectedIdsAreWrittenBeforeTheNextAction) {
  velm::testing::FakePrograms programs;
  // The action shows what the replay store held while it ran.
  programs.Add("apt-get", "/bin/cat '" + context_.replay_store_path + "'");
  crypto::SignedCommand other = command("c-other");
  other.DeviceID = "dev-2";
  // The store write before c-install's action must already hold c-other. The third command then
  // reuses c-other's id.
  poll({other, command("c-install", "INSTALL_PACKAGE", "htop"), command("c-other")});
  EXPECT_EQ(runCycle(), "");
  ASSERT_EQ(results().size(), 3u);
  // The second post is c-install's output, which is the store as it was during the action.
  EXPECT_THAT(results()[1].second, ::testing::HasSubstr(R"(\"c-other\": 1800000000)"));
  // The repeated id counts as handled earlier in this poll and is rejected as a replay.
  EXPECT_EQ(results()[2],
            result("c-other", R"({"status":"rejected","output":"","error":"replayed command"})"));
  EXPECT_EQ(recorded(), (std::map<std::string, int64_t>{{"c-install", kNow}, {"c-other", kNow}}));
}

// With retry_results: the outbox beside the replay store.
class RetryResultsTest : public CycleTest {
 protected:
  // The outbox lives in the same "lib" directory as the replay store.
  RetryResultsTest() : outbox_path_(dir_.Join("lib/pending-results.json")) { reopen(); }

  // A new process: the outbox read afresh from its file.
  void reopen() {
    // The outbox is read afresh from its file, as a new process would do.
    delivery_ = ResultDelivery::WithOutbox(outbox_path_, kNow);
    // RunCycle uses this delivery instead of its own post-once one.
    context_.results = &delivery_;
  }

  std::vector<std::string> keptIds() const {
    std::vector<std::string> ids;
    // Reads the file, not delivery_, so it shows only what has been saved.
    state::ResultOutbox outbox(outbox_path_, kNow);
    for (const state::KeptResult& k : outbox.results()) {
      ids.push_back(k.CommandID);
    }
    return ids;
  }

  std::string outbox_path_;
  ResultDelivery delivery_;
};

constexpr char kHealthy[] = R"({"status":"success","output":"health check requested"})";

TEST_F(RetryResultsTest, AFailedResultIsKeptAndPostedAgainAfterTheNextHeartbeat) {
  velm::testing::FakePrograms programs;
  poll({command("c-1"), command("c-2")});
  // c-1's first post gets 503 and the next gets 204. c-2 is accepted at once.
  server_->OnScript("POST", "/api/v1/commands/c-1/result",
                    {{.status = 503, .body = "busy"}, {.status = 204}});
  server_->OnScript("POST", "/api/v1/commands/c-2/result", {{.status = 204}});
  EXPECT_EQ(runCycle(), "");
  // The failed result is already in the file when the cycle returns.
  EXPECT_EQ(keptIds(), std::vector<std::string>{"c-1"}) << "kept before the cycle ended";

  poll({});
  reopen();  // also across a restart
  EXPECT_EQ(runCycle(), "");
  EXPECT_THAT(results(), ::testing::ElementsAre(result("c-1", kHealthy), result("c-2", kHealthy),
                                                result("c-1", kHealthy)));
  std::vector<std::string> order;
  for (const RecordedRequest& r : server_->requests()) order.push_back(r.method + " " + r.path);
  // A kept result is re-posted after the heartbeat and before the poll.
  EXPECT_EQ(std::vector<std::string>(order.end() - 3, order.end()),
            (std::vector<std::string>{"POST /api/v1/devices/heartbeat",
                                      "POST /api/v1/commands/c-1/result",
                                      "GET /api/v1/devices/commands"}));
  EXPECT_TRUE(keptIds().empty());
}

TEST_F(RetryResultsTest, ACommandSentAgainGetsItsKeptResultInsteadOfReplayed) {
  velm::testing::FakePrograms programs;
  programs.Add("apt-get", "echo installed");
  poll({command("c-1", "INSTALL_PACKAGE", "vim")});
  // Refused while the first cycle runs and at the second cycle's re-post; taken at the answer.
  server_->OnScript("POST", "/api/v1/commands/c-1/result",
                    {{.status = 500}, {.status = 500}, {.status = 204}});
  EXPECT_EQ(runCycle(), "");
  // Fifteen seconds on, the resent command is still within its expiry.
  context_.wall_now = [] { return at(kNow + 15); };
  EXPECT_EQ(runCycle(), "");
  const std::string installed = R"({"status":"success","output":"installed\n"})";
  EXPECT_THAT(results(), ::testing::ElementsAre(result("c-1", installed), result("c-1", installed),
                                                result("c-1", installed)));
  // The second cycle finds c-1's kept result and posts it instead of running the action again.
  EXPECT_EQ(programs.Calls("apt-get").size(), 1u) << "ran once";
  EXPECT_TRUE(keptIds().empty());
  // Answering with the kept result rewrites nothing: the id keeps the time it was recorded with.
  EXPECT_EQ(recorded(), (std::map<std::string, int64_t>{{"c-1", kNow}}));

  // Kept results go on as answers; once delivered, the id is a replay as before.
  EXPECT_EQ(runCycle(), "");
  // Once delivered, the result is no longer kept, so the same command now fails the replay check.
  EXPECT_EQ(results().back(),
            result("c-1", R"({"status":"rejected","output":"","error":"replayed command"})"));
}

TEST_F(RetryResultsTest, RedeliveryStopsAtAServerInTroubleButNotAtARefusedResult) {
  // Three kept results: the first is refused for good (404), the second meets a server in
  // trouble (no reply at all would do the same), the third waits for the next cycle.
  state::ResultOutbox outbox(outbox_path_, kNow);
  // All three are saved at kNow and then read back by reopen.
  for (const char* id : {"k-1", "k-2", "k-3"}) {
    outbox.Keep({.CommandID = id, .Status = "success", .Output = "ok"}, kNow);
  }
  ASSERT_TRUE(outbox.Save(kNow));
  reopen();
  server_->OnScript("POST", "/api/v1/commands/k-1/result", {{.status = 404}});
  server_->OnScript("POST", "/api/v1/commands/k-2/result", {{.status = 429}});
  poll({});
  EXPECT_EQ(runCycle(), "");
  std::vector<std::string> paths;
  for (const auto& [path, body] : results()) paths.push_back(path);
  // k-3 is never tried: redelivery goes on after the 404 but stops at the 429.
  EXPECT_EQ(paths, (std::vector<std::string>{"/api/v1/commands/k-1/result",
                                             "/api/v1/commands/k-2/result"}));
  // After the cycle the file still holds all three ids, in their order.
  EXPECT_EQ(keptIds(), (std::vector<std::string>{"k-1", "k-2", "k-3"}));
}

TEST_F(RetryResultsTest, DamagedOutboxIsLoggedOnceAndStartsEmpty) {
  ASSERT_TRUE(MakeDirs(DirName(outbox_path_)));
  // Cut off in the middle of the array, so it cannot be decoded.
  velm::testing::WriteTestFile(outbox_path_, "{\"results\": [", 0600);
  FdCapture err(STDERR_FILENO);
  reopen();
  // The message is logged while opening the outbox, not during the cycle.
  EXPECT_THAT(err.Finish(), MatchesRegex(LogLine(EscapeRegex(
                                "results outbox: unexpected end of JSON input; starting empty"))));
  server_->OnScript("POST", "/api/v1/commands/c-1/result", {{.status = 500}});
  poll({command("c-1")});
  EXPECT_EQ(runCycle(), "");
  // Starting empty does not stop later results from being kept and saved.
  EXPECT_EQ(keptIds(), std::vector<std::string>{"c-1"});
}

TEST_F(RetryResultsTest, WithoutRetryResultsNothingIsKept) {
  // Null delivery: each result is posted once and never kept.
  context_.results = nullptr;
  server_->OnScript("POST", "/api/v1/commands/c-1/result", {{.status = 500}});
  poll({command("c-1")});
  EXPECT_EQ(runCycle(), "");
  poll({command("c-1")});
  EXPECT_EQ(runCycle(), "");
  EXPECT_THAT(
      results(),
      ::testing::ElementsAre(
          result("c-1", kHealthy),
          result("c-1", R"({"status":"rejected","output":"","error":"replayed command"})")));
  // No outbox file is ever created.
  EXPECT_EQ(access(outbox_path_.c_str(), F_OK), -1);
}

TEST_F(CycleTest, ACycleWithoutHeartbeatOnlyPolls) {
  context_.send_heartbeat = false;
  poll({});
  api::Client client = api::New(config_.APIURL, config_.DeviceID, config_.DeviceSecret);
  CycleReport report = RunCycle(client, config_, context_, accepted_);
  // The report counts a 2xx poll alone as the server answering.
  EXPECT_TRUE(report.server_answered);
  // Only the poll is sent; there is no heartbeat request.
  ASSERT_EQ(server_->requests().size(), 1u);
  EXPECT_EQ(server_->requests()[0].path, "/api/v1/devices/commands");
}

// server_answered is set when either exchange got a 2xx. Retry-After values are collected only
// from 429 and 503 replies, heartbeat first and then poll.
TEST_F(CycleTest, TheReportTellsWhetherTheServerAnsweredAndWhatItAsked) {
  static const struct {
    const char* name;
    Reply heartbeat, poll;
    bool answered;
    std::vector<std::string> retry_after;
  } cases[] = {
      {.name = "both answered",
       .heartbeat = {.status = 204},
       .poll = {.body = "{}"},
       .answered = true,
       .retry_after = {}},
      {.name = "the heartbeat answered",
       .heartbeat = {.status = 204},
       .poll = {.status = 500},
       .answered = true,
       .retry_after = {}},
      {.name = "the poll answered",
       .heartbeat = {.status = 502},
       .poll = {.body = "{}"},
       .answered = true,
       .retry_after = {}},
      {.name = "neither, with Retry-After on 429 and 503",
       .heartbeat = {.status = 429, .headers = {{"Retry-After", "30"}}},
       .poll = {.status = 503, .headers = {{"Retry-After", "60"}}},
       .answered = false,
       .retry_after = {"30", "60"}},
      {.name = "Retry-After on other statuses is not asked",
       .heartbeat = {.status = 500, .headers = {{"Retry-After", "30"}}},
       .poll = {.status = 404, .headers = {{"Retry-After", "60"}}},
       .answered = false,
       .retry_after = {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same server is re-scripted for each row. None of these polls hands over commands, so no
    // state carries from one row to the next.
    server_->OnScript("POST", "/api/v1/devices/heartbeat", {c.heartbeat});
    server_->OnScript("GET", "/api/v1/devices/commands", {c.poll});
    api::Client client = api::New(config_.APIURL, config_.DeviceID, config_.DeviceSecret);
    FdCapture err(STDERR_FILENO);
    CycleReport report = RunCycle(client, config_, context_, accepted_);
    (void)err.Finish();
    EXPECT_EQ(report.server_answered, c.answered);
    EXPECT_EQ(report.retry_after, c.retry_after);
  }
}

}  // namespace
}  // namespace velm::driver
