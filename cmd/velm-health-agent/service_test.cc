/*
 * Runs RunService against a local HTTP test server with scripted replies, with every path under a
 * temporary directory. A fake steady clock records each sleep instead of taking it. ServiceTest
 * runs the -once path in process, then checks the exit status, the captured stderr, the request
 * paths in order, the stored configuration and the enrollment marker. MainLoopTest forks a child
 * for the endless loop; there the fake sleep writes each due instant to a file and ends the child
 * after a set number of waits. The parent then reads the instants, the child's log and the
 * server's heartbeat count. Table cases start a new server, so recorded requests and scripts never
 * carry over.
 */
#include "cmd/velm-health-agent/service.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "cmd/velm-health-agent/driver_test_util.h"
#include "internal/config/config.h"
#include "internal/http/http.h"
#include "internal/state/device_key.h"
#include "internal/testing/fd_capture.h"
#include "internal/testing/scoped_env.h"
#include "internal/testing/temp_dir.h"
#include "internal/testserver/test_server.h"

namespace velm::driver {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;
using ::testing::ElementsAreArray;
using testing::EscapeRegex;
using testing::LogLine;
using ::testing::MatchesRegex;
using velm::testing::FdCapture;
using velm::testing::ReadTestFile;
using velm::testing::RecordedRequest;
using velm::testing::Reply;
using velm::testing::TestServer;
using velm::testing::WriteTestFile;

// These are the paths the server records. The tests compare the sequence of them to learn which
// exchanges a run made and in what order.
constexpr const char* kRequest = "/api/v1/enrollment/request";
constexpr const char* kStatus = "/api/v1/enrollment/status";
constexpr const char* kHeartbeat = "/api/v1/devices/heartbeat";
constexpr const char* kPoll = "/api/v1/devices/commands";
// This matches the fatal line the service logs when the enrollment pass ends without credentials.
constexpr const char* kNotClaimed = "device enrollment has not been claimed";

// A claim that carries both credentials plus the three names the activation line prints.
const Reply kClaimed = {.body =
                            R"({"status":"claimed","device_id":"dev-9","device_secret":"sec-9",)"
                            R"("organization":"Acme","site":"HQ","device_name":"Desk 7"})"};

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() : server_(TestServer::StartHttp()) {
    // A fixed umask makes the modes of files the service creates predictable; the destructor puts
    // back the previous one.
    old_umask_ = umask(022);
    options_.paths = {
        .config = dir_.Join("etc/agent.json"),
        .device_key = dir_.Join("lib/device-key.json"),
        .marker = dir_.Join("lib/enrolled"),
        .replay_store = dir_.Join("lib/completed-commands.json"),
        .state_dir = dir_.Join("lib"),
        .outbox = dir_.Join("lib/pending-results.json"),
    };
    // Only etc is created here, so writeConfig has a directory to write into.
    mkdir(dir_.Join("etc").c_str(), 0700);
    // Most tests run -once, so RunService returns after at most one cycle.
    options_.once = true;
    // Wall time stays real. steady_now reads steady_, and each sleep records its length in seconds
    // and moves steady_ to the target. With wait_until empty, the loop falls back to sleep_until.
    options_.clock = {
        .wall_now = [] { return std::chrono::system_clock::now(); },
        .steady_now = [this] { return steady_; },
        .sleep_until =
            [this](steady_clock::time_point t) {
              sleeps_.push_back(std::chrono::duration_cast<seconds>(t - steady_).count());
              steady_ = t;
            },
        .wait_until = {},
    };
    options_.collect = [] { return testing::TestSnapshot(); };
    // These are the defaults. The enrollment status endpoint is left unscripted here, and the
    // tests that reach it script it themselves.
    server_->OnScript("POST", kRequest,
                      {{.body = R"({"enrollment_id":"enr-1","code":"ABC-123",)"
                                R"("expires_at":"2026-12-15T05:00:00Z"})"}});
    server_->OnScript("POST", kHeartbeat, {{.status = 200}});
    server_->OnScript("GET", kPoll, {{.body = R"({"commands":[]})"}});
  }
  ~ServiceTest() override { umask(old_umask_); }

  // Builds the configuration from this server's URL plus extra fields: "\"poll_seconds\":7"
  // becomes {"api_url":"<url>","poll_seconds":7}. A comma is added only when fields are given.
  void writeConfig(const std::string& fields) {
    WriteTestFile(
        options_.paths.config,
        R"({"api_url":")" + server_->url() + "\"" + (fields.empty() ? "" : ",") + fields + "}",
        0600);
  }

  // Runs the service path; returns its exit status and what it logged.
  std::pair<int, std::string> run() {
    // Everything the service writes to stderr during the call is collected. It is returned as one
    // string once RunService has returned.
    FdCapture err(STDERR_FILENO);
    int status = RunService(options_);
    return {status, err.Finish()};
  }

  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const RecordedRequest& r : server_->requests()) out.push_back(r.path);
    return out;
  }

  // A load failure is recorded as a test failure, and a default Config is returned so the field
  // checks still run and report.
  config::Config savedConfig() const {
    ErrorOr<config::Config> c = config::Load(options_.paths.config);
    EXPECT_TRUE(c) << c.error().message();
    return c.value_or(config::Config{});
  }

  bool exists(const std::string& path) const { return access(path.c_str(), F_OK) == 0; }

  velm::testing::ScopedTempDir dir_;
  std::unique_ptr<TestServer> server_;
  ServiceOptions options_;
  // Every sleep is measured from this value, and each recorded sleep moves it forward.
  steady_clock::time_point steady_{seconds(1000)};
  std::vector<int64_t> sleeps_;
  mode_t old_umask_;
};

TEST_F(ServiceTest, EnrollmentStates) {
  // These fields make a device with an enrollment in progress but no credentials.
  const std::string pending =
      R"("enrollment_id":"enr-0","enrollment_code":"OLD-1","enrollment_expires_at":"x")";
  const std::string registered = "registration code: ABC-123 \\(expires 2026-12-15T05:00:00Z\\)";
  const std::string activated = "activated as Acme / HQ / Desk 7";
  // The status must be exactly "claimed", so "Claimed" and "claimed " are treated as not claimed.
  // A device ID without a secret, or a claim that brings no secret, still counts as not enrolled.
  // Without -once, not enrolled ends with status 1, while -once ends with 0. The exception is the
  // claim that brings no secret, which ends with 1 because the pass itself finished.
  const struct {
    const char* name;
    std::string config;
    Reply status_reply;
    bool once;
    int exit_status;
    std::vector<std::string> requests;
    std::vector<std::string> logs = {};  // message patterns, in order
    std::vector<int64_t> sleeps = {};
    // The configuration afterwards.
    std::string enrollment_id, device_id, device_secret;
  } cases[] = {
      {.name = "enrolled: no enrollment traffic even with enrollment fields",
       .config = R"("device_id":"dev-1","device_secret":"s-1",)" + pending,
       .status_reply = kClaimed,
       .once = true,
       .exit_status = 0,
       .requests = {kHeartbeat, kPoll},
       .enrollment_id = "enr-0",
       .device_id = "dev-1",
       .device_secret = "s-1"},
      {.name = "new, not claimed yet",
       .config = "",
       .status_reply = {.body = R"({"status":"pending"})"},
       .once = false,
       .exit_status = 1,
       .requests = {kRequest, kStatus},
       .logs = {registered, kNotClaimed},
       .enrollment_id = "enr-1",
       .device_id = "",
       .device_secret = ""},
      {.name = "new, not claimed yet, once",
       .config = "",
       .status_reply = {.body = R"({"status":"pending"})"},
       .once = true,
       .exit_status = 0,
       .requests = {kRequest, kStatus},
       .logs = {registered},
       .enrollment_id = "enr-1",
       .device_id = "",
       .device_secret = ""},
      {.name = "new, claimed at once",
       .config = "",
       .status_reply = kClaimed,
       .once = true,
       .exit_status = 0,
       .requests = {kRequest, kStatus, kHeartbeat, kPoll},
       .logs = {registered, activated},
       .enrollment_id = "",
       .device_id = "dev-9",
       .device_secret = "sec-9"},
      {.name = "device id without secret is new",
       .config = R"("device_id":"dev-1")",
       .status_reply = {.body = "{}"},
       .once = true,
       .exit_status = 0,
       .requests = {kRequest, kStatus},
       .logs = {registered},
       .enrollment_id = "enr-1",
       .device_id = "dev-1",
       .device_secret = ""},
      {.name = "pending, status query fails",
       .config = pending,
       .status_reply = {.status = 500, .body = "boom"},
       .once = false,
       .exit_status = 1,
       .requests = {kStatus},
       .logs = {"enrollment pending: api 500 Internal Server Error: boom", kNotClaimed},
       .sleeps = {15},
       .enrollment_id = "enr-0",
       .device_id = "",
       .device_secret = ""},
      {.name = "pending, status query fails, once",
       .config = pending,
       .status_reply = {.status = 500, .body = "boom"},
       .once = true,
       .exit_status = 0,
       .requests = {kStatus},
       .logs = {"enrollment pending: api 500 Internal Server Error: boom"},
       .enrollment_id = "enr-0",
       .device_id = "",
       .device_secret = ""},
      {.name = "pending, reply not decodable",
       .config = pending,
       .status_reply = {.body = "{"},
       .once = false,
       .exit_status = 1,
       .requests = {kStatus},
       .logs = {"enrollment pending: unexpected end of JSON input", kNotClaimed},
       .sleeps = {15},
       .enrollment_id = "enr-0",
       .device_id = "",
       .device_secret = ""},
      {.name = "pending, not claimed",
       .config = pending,
       .status_reply = {.body = R"({"status":"pending"})"},
       .once = false,
       .exit_status = 1,
       .requests = {kStatus},
       .logs = {kNotClaimed},
       .enrollment_id = "enr-0",
       .device_id = "",
       .device_secret = ""},
      {.name = "pending, capital Claimed",
       .config = pending,
       .status_reply = {.body = R"({"status":"Claimed","device_id":"d",)"
                                R"("device_secret":"s"})"},
       .once = true,
       .exit_status = 0,
       .requests = {kStatus},
       .enrollment_id = "enr-0",
       .device_id = "",
       .device_secret = ""},
      {.name = "pending, claimed with a space",
       .config = pending,
       .status_reply = {.body = R"({"status":"claimed ","device_id":"d",)"
                                R"("device_secret":"s"})"},
       .once = false,
       .exit_status = 1,
       .requests = {kStatus},
       .logs = {kNotClaimed},
       .enrollment_id = "enr-0",
       .device_id = "",
       .device_secret = ""},
      {.name = "pending, claimed",
       .config = pending,
       .status_reply = kClaimed,
       .once = true,
       .exit_status = 0,
       .requests = {kStatus, kHeartbeat, kPoll},
       .logs = {activated},
       .enrollment_id = "",
       .device_id = "dev-9",
       .device_secret = "sec-9"},
      {.name = "pending, claimed without a secret, once",
       .config = pending,
       .status_reply =
           {.body = R"({"status":"claimed","device_id":"dev-9","organization":"Acme","site":"HQ",)"
                    R"("device_name":"Desk 7"})"},
       .once = true,
       .exit_status = 1,
       .requests = {kStatus},
       .logs = {activated, kNotClaimed},
       .enrollment_id = "",
       .device_id = "dev-9",
       .device_secret = ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The new server has a new URL; writeConfig below writes that URL into the configuration.
    server_ = TestServer::StartHttp();
    server_->OnScript("POST", kRequest,
                      {{.body = R"({"enrollment_id":"enr-1","code":"ABC-123",)"
                                R"("expires_at":"2026-12-15T05:00:00Z"})"}});
    server_->OnScript("POST", kStatus, {c.status_reply});
    server_->OnScript("POST", kHeartbeat, {{.status = 200}});
    server_->OnScript("GET", kPoll, {{.body = R"({"commands":[]})"}});
    writeConfig(c.config);
    // Removed first, so its presence afterwards reflects only this run.
    unlink(options_.paths.marker.c_str());
    sleeps_.clear();
    options_.once = c.once;

    auto [status, log] = run();
    EXPECT_EQ(status, c.exit_status);
    std::string expected_log;
    // LogLine gives one log line's pattern, and MatchesRegex must match the whole text. The run
    // must therefore log these lines in this order and nothing else.
    for (const std::string& message : c.logs) expected_log += LogLine(message);
    EXPECT_THAT(log, MatchesRegex(expected_log));
    EXPECT_EQ(paths(), c.requests);
    // Only a failed status query without -once sleeps, for the 15 s pending wait; a reply that is
    // not "claimed" returns without a sleep.
    EXPECT_EQ(sleeps_, c.sleeps);
    config::Config saved = savedConfig();
    EXPECT_EQ(saved.EnrollmentID, c.enrollment_id);
    EXPECT_EQ(saved.DeviceID, c.device_id);
    EXPECT_EQ(saved.DeviceSecret, c.device_secret);
    // Clearing the enrollment ID must also clear the code and the expiry, so no stale enrollment
    // is left in the file.
    if (saved.EnrollmentID.empty()) {
      EXPECT_EQ(saved.EnrollmentCode, "");
      EXPECT_EQ(saved.EnrollmentExpiry, "");
    }
    // The marker exists exactly when the agent went on to its cycle.
    bool cycled = !c.requests.empty() && c.requests.back() == kPoll;
    EXPECT_EQ(exists(options_.paths.marker), cycled);
  }
}

TEST_F(ServiceTest, EnrollmentMessagesCarryTheDeviceKeyAndNoCredentials) {
  writeConfig("");
  server_->OnScript("POST", kStatus, {kClaimed});
  auto [status, log] = run();
  ASSERT_EQ(status, 0) << log;
  ErrorOr<state::DeviceKey> key = state::LoadOrCreate(options_.paths.device_key);
  ASSERT_TRUE(key);
  std::vector<RecordedRequest> requests = server_->requests();
  // Four requests: the enrollment request, the status query, the heartbeat and the poll.
  ASSERT_EQ(requests.size(), 4u);
  // The first request carries the collected snapshot and the device's public key. The status query
  // below carries the enrollment ID and the same key.
  EXPECT_EQ(requests[0].body, R"({"health":)" + testing::TestSnapshotJson() + R"(,"public_key":")" +
                                  key->PublicKeyB64 + "\"}");
  EXPECT_EQ(requests[1].body,
            R"({"enrollment_id":"enr-1","public_key":")" + key->PublicKeyB64 + "\"}");
  // Neither enrollment exchange carries a secret or device ID.
  for (int i : {0, 1}) {
    EXPECT_FALSE(requests[i].HasHeader("Authorization"));
    EXPECT_FALSE(requests[i].HasHeader("X-Device-Id"));
  }
  // Once claimed, the client sends the new secret as a bearer token and the device ID in its own
  // header.
  for (int i : {2, 3}) {
    EXPECT_EQ(requests[i].Header("Authorization"), "Bearer sec-9");
    EXPECT_EQ(requests[i].Header("X-Device-Id"), "dev-9");
  }
  // The enrollment fields are gone from the file once the credentials are stored.
  std::string text = ReadTestFile(options_.paths.config);
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("enrollment")));
}

TEST_F(ServiceTest, FatalStartErrors) {
  const struct {
    const char* name;
    std::string config;  // written to the configuration path; none when empty
    Reply request;
    std::string log;  // message pattern
  } cases[] = {
      {"configuration missing",
       "",
       {},
       EscapeRegex("open " + options_.paths.config + ": no such file or directory")},
      {"api_url missing", R"({"poll_seconds":5})", {}, "api_url is required"},
      {"enrollment request fails",
       "{}",
       {.status = 500, .body = "nope"},
       "api 500 Internal Server Error: nope"},
      {"enrollment reply undecodable", "{}", {.body = R"({"code":5})"}, "[^\n]+"},
      {"negative splay",
       R"({"api_url":"http://127.0.0.1:9","splay_seconds":-1})",
       {},
       EscapeRegex("splay_seconds must be from 0 to 86400 (one day), got -1")},
      {"splay longer than a day",
       R"({"api_url":"http://127.0.0.1:9","splay_seconds":86401})",
       {},
       EscapeRegex("splay_seconds must be from 0 to 86400 (one day), got 86401")},
      {"jitter over half",
       R"({"api_url":"http://127.0.0.1:9","poll_jitter_percent":51})",
       {},
       EscapeRegex("poll_jitter_percent must be from 0 to 50, got 51")},
      {"negative jitter",
       R"({"api_url":"http://127.0.0.1:9","poll_jitter_percent":-1})",
       {},
       EscapeRegex("poll_jitter_percent must be from 0 to 50, got -1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_ = TestServer::StartHttp();
    // Only the enrollment request is scripted. The cases that fail earlier make no request at all.
    server_->OnScript("POST", kRequest, {c.request});
    // With no file left, the "configuration missing" case reads a path that does not exist.
    unlink(options_.paths.config.c_str());
    std::string before;
    // "{}" stands for a configuration pointing at this server with no other fields. Its text is
    // kept so the check below can see that a failed request stored nothing.
    if (c.config == "{}") {
      writeConfig("");
      before = ReadTestFile(options_.paths.config);
    } else if (!c.config.empty()) {
      // These cases point at port 9 on loopback. They end at the range check of the settings,
      // before any exchange is tried.
      WriteTestFile(options_.paths.config, c.config);
    }

    auto [status, log] = run();
    EXPECT_EQ(status, 1);
    // Each start error is exactly one log line.
    EXPECT_THAT(log, MatchesRegex(LogLine(c.log)));
    EXPECT_FALSE(exists(options_.paths.marker));
    // Nothing is stored after a failed request.
    if (!before.empty()) {
      EXPECT_EQ(ReadTestFile(options_.paths.config), before);
    }
  }
}

TEST_F(ServiceTest, DeviceKeyErrorTextIsLogged) {
  writeConfig("");
  mkdir(dir_.Join("lib").c_str(), 0700);
  // "[]" is not a usable key file. The expected text comes from LoadOrCreate itself, so the test
  // does not depend on its wording.
  WriteTestFile(options_.paths.device_key, "[]", 0600);
  ErrorOr<state::DeviceKey> expected = state::LoadOrCreate(options_.paths.device_key);
  ASSERT_FALSE(expected);
  auto [status, log] = run();
  EXPECT_EQ(status, 1);
  EXPECT_THAT(log, MatchesRegex(LogLine(EscapeRegex(expected.error().message()))));
  // The key is loaded before any exchange, so no request reaches the server.
  EXPECT_TRUE(server_->requests().empty());
}

// Saving fails when no file may grow beyond zero bytes; the agent ends before anything else.
TEST_F(ServiceTest, SaveFailuresAreFatal) {
  // The key must exist before the limit is set, because the limit would also stop the key being
  // written.
  ASSERT_TRUE(state::LoadOrCreate(options_.paths.device_key));  // created before the limit
  const struct {
    const char* name;
    std::string config;
    std::vector<std::string> requests;
  } cases[] = {
      {"after the enrollment request", "", {kRequest}},
      {"after the claim", R"("enrollment_id":"enr-0")", {kStatus}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_ = TestServer::StartHttp();
    // This reply has no expires_at, so the registration line prints an empty expiry.
    server_->OnScript("POST", kRequest, {{.body = R"({"enrollment_id":"enr-1","code":"C"})"}});
    server_->OnScript("POST", kStatus, {kClaimed});
    writeConfig(c.config);
    std::string before = ReadTestFile(options_.paths.config);

    // The limit lives inside the lambda, so it is lifted before the test reads the files back.
    auto [status, log] = [&] {
      velm::testing::ScopedFileSizeLimit no_room(0);
      return run();
    }();

    EXPECT_EQ(status, 1);
    EXPECT_THAT(log, MatchesRegex(LogLine("[^\n]*: file too large")));
    // Each run stops at the first save: either after the enrollment request, or after the status
    // query that brought the claim.
    EXPECT_EQ(paths(), c.requests);
    EXPECT_EQ(ReadTestFile(options_.paths.config), before);
    EXPECT_FALSE(exists(options_.paths.marker));
  }
}

TEST_F(ServiceTest, MarkerIsRewrittenAtEveryEnrolledStart) {
  writeConfig(R"("device_id":"dev-1","device_secret":"s-1")");
  // First start: created 0644 whatever the umask allows beyond it.
  umask(0);
  auto [status, log] = run();
  EXPECT_EQ(status, 0);
  // An enrolled run whose exchanges succeed logs nothing.
  EXPECT_EQ(log, "");
  EXPECT_EQ(ReadTestFile(options_.paths.marker), "enrolled\n");
  struct stat st;
  ASSERT_EQ(stat(options_.paths.marker.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // Later starts: truncated and rewritten, keeping the file's mode.
  WriteTestFile(options_.paths.marker, "something much longer than the marker", 0600);
  std::tie(status, log) = run();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadTestFile(options_.paths.marker), "enrolled\n");
  ASSERT_EQ(stat(options_.paths.marker.c_str(), &st), 0);
  // An existing marker is rewritten in place, so its own mode of 0600 survives.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(ServiceTest, MarkerFailureIsOnlyLogged) {
  writeConfig(R"("device_id":"dev-1","device_secret":"s-1")");
  ASSERT_EQ(mkdir(dir_.Join("lib").c_str(), 0700), 0);
  // A directory at the marker path makes the write fail. The agent logs it and still runs its
  // cycle.
  ASSERT_EQ(mkdir(options_.paths.marker.c_str(), 0700), 0);  // a directory where the file goes
  auto [status, log] = run();
  EXPECT_EQ(status, 0);
  EXPECT_THAT(log, MatchesRegex(LogLine("enrollment marker: [^\n]*" +
                                        EscapeRegex(options_.paths.marker) + "[^\n]*")));
  EXPECT_EQ(paths(), (std::vector<std::string>{kHeartbeat, kPoll}));
}

TEST_F(ServiceTest, TrailingSlashesOfTheAddressAreRemoved) {
  server_->OnScript("POST", "/base/api/v1/devices/heartbeat", {{.status = 200}});
  server_->OnScript("GET", "/base/api/v1/devices/commands", {{.body = "{}"}});
  // The three slashes after /base are dropped, so requests go to /base/api/v1/... without a
  // doubled slash.
  WriteTestFile(options_.paths.config,
                R"({"api_url":")" + server_->url() +
                    R"(/base///","device_id":"dev-1","device_secret":"s-1"})");
  auto [status, log] = run();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(log, "");
  EXPECT_EQ(paths(), (std::vector<std::string>{"/base/api/v1/devices/heartbeat",
                                               "/base/api/v1/devices/commands"}));
}

TEST_F(ServiceTest, OnceEndsAfterOneCycleEvenWhenItFails) {
  writeConfig(R"("device_id":"dev-1","device_secret":"s-1")");
  server_->OnScript("POST", kHeartbeat, {{.status = 502, .body = ""}});
  server_->OnScript("GET", kPoll, {{.status = 500, .body = "x"}});
  auto [status, log] = run();
  EXPECT_EQ(status, 0);
  // Both failures are logged, one line each, and the exit status is still 0.
  EXPECT_THAT(log, MatchesRegex(LogLine("heartbeat: api 502 Bad Gateway: ") +
                                LogLine("poll: api 500 Internal Server Error: x")));
  // -once returns right after its cycle, so it never sleeps.
  EXPECT_TRUE(sleeps_.empty());
}

// The endless loop runs in a child process whose sleep records when the next cycle was due and
// ends the child after a few cycles. Each cycle takes 3 s of the fake clock (in collecting the
// snapshot), starting at 1000 s.
class MainLoopTest : public ServiceTest {
 protected:
  // Filled in the parent after the child has ended.
  struct Outcome {
    std::vector<int64_t> sleeps;  // due instants of the next cycles, seconds since 1000
    std::string log;
    int heartbeats;
  };

  Outcome runLoop(int cycles) {
    std::string sleeps_file = dir_.Join("sleeps");
    std::string log_file = dir_.Join("log");
    // The sleep file is opened for appending in the child, so it is removed first to hold only
    // this run's instants.
    unlink(sleeps_file.c_str());
    // libcurl is loaded and set up on the first exchange. Doing that here keeps it out of the
    // child: after a fork the child must not run the dynamic loader or libcurl's global set-up,
    // whose locks one of the test server's threads may have held at the moment of the fork.
    HttpClient warm_up;
    (void)warm_up.Do({.method = "GET", .url = server_->url() + "/warm-up"});
    pid_t pid = fork();
    if (pid == 0) {
      // Ends the child with SIGALRM if it never reaches its last sleep, and the exit-status check
      // then fails.
      alarm(20);  // a loop that never sleeps must not hang the test
      int log_fd = open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // The child's stderr goes to a file, because the parent cannot capture the child's output
      // once it has ended.
      dup2(log_fd, STDERR_FILENO);
      // The fake time is shared by the clock, the collector and the sleep, and each copy of those
      // functions sees the same instant.
      auto now = std::make_shared<steady_clock::time_point>(seconds(1000));
      auto slept = std::make_shared<int>(0);
      ServiceOptions options = options_;
      options.once = false;
      // Each cycle collects one snapshot, so each cycle takes 3 s: the first runs from 1000 to
      // 1003.
      options.collect = [now] {
        *now += seconds(3);
        return testing::TestSnapshot();
      };
      options.clock.steady_now = [now] { return *now; };
      options.clock.sleep_until = [now, slept, sleeps_file, cycles](steady_clock::time_point t) {
        std::ofstream(sleeps_file, std::ios::app)
            << std::chrono::duration_cast<seconds>(t - steady_clock::time_point(seconds(1000)))
                   .count()
            << "\n";
        // The set number of sleeps ends the child with status 0 before the clock moves. Until
        // then, time jumps to the due instant but never goes back.
        if (++*slept == cycles) _exit(0);
        *now = std::max(*now, t);
      };
      (void)RunService(options);
      // RunService should not return here; status 3 makes the parent's check fail.
      _exit(3);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    Outcome outcome;
    std::ifstream in(sleeps_file);
    for (int64_t s; in >> s;) outcome.sleeps.push_back(s);
    outcome.log = ReadTestFile(log_file);
    // The test server runs in the parent, so it keeps every request the child made.
    outcome.heartbeats = static_cast<int>(server_->requests_to(kHeartbeat).size());
    return outcome;
  }
};

// The poll period from the configuration, and its fall-back warning, reach the loop. Which period
// each value gives is PollPeriodTest's, where cycles start after long ones TickerTest's (both in
// ticker_test.cc); the real binary's loop on the real clock is the end-to-end MainLoopTest's.
TEST_F(MainLoopTest, CyclesFollowThePollPeriod) {
  const struct {
    const char* poll_seconds;
    std::vector<int64_t> due;
    std::string log;
  } cases[] = {
      // The first tick falls one period after the first cycle ended (at 1003).
      {.poll_seconds = "7", .due = {10, 17, 24}, .log = ""},
      {.poll_seconds = "0", .due = {18, 33, 48}, .log = ""},
      {.poll_seconds = "-4",
       .due = {18, 33, 48},
       .log = LogLine("poll_seconds must be positive; using 15")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.poll_seconds);
    server_ = TestServer::StartHttp();
    server_->OnScript("POST", kHeartbeat, {{.status = 200}});
    server_->OnScript("GET", kPoll, {{.body = "{}"}});
    writeConfig(std::string(R"("device_id":"dev-1","device_secret":"s-1","poll_seconds":)") +
                c.poll_seconds);
    Outcome got = runLoop(3);
    EXPECT_EQ(got.sleeps, c.due);
    EXPECT_THAT(got.log, MatchesRegex(c.log));
    // The first cycle and one after each of the first two waits.
    EXPECT_EQ(got.heartbeats, 3);
  }
}

TEST_F(MainLoopTest, OptInSettingsShapeTheWaits) {
  constexpr uint64_t kLowest = 0, kHighest = ~uint64_t{0};
  const struct {
    const char* name;
    std::string settings;
    uint64_t draw;  // every random draw
    Reply heartbeat, poll;
    int cycles;
    std::vector<int64_t> due;
    int heartbeats;
    std::vector<std::string> logs;  // message patterns, in order, among the lines logged
  } cases[] = {
      {.name = "splay: the first cycle waits, the rhythm starts after it",
       .settings = R"("splay_seconds":100)",
       .draw = kHighest,
       .heartbeat = {.status = 204},
       .poll = {.body = "{}"},
       .cycles = 3,
       .due = {100, 118, 133},
       .heartbeats = 2,
       .logs = {"splay: first cycle in 100000 ms"}},
      {.name = "jitter at its highest draw: every wait 20 % longer",
       .settings = R"("poll_jitter_percent":20)",
       .draw = kHighest,
       .heartbeat = {.status = 204},
       .poll = {.body = "{}"},
       .cycles = 3,
       .due = {21, 39, 57},
       .heartbeats = 3,
       .logs = {}},
      {.name = "jitter at its lowest draw: every wait 20 % shorter",
       .settings = R"("poll_jitter_percent":20)",
       .draw = kLowest,
       .heartbeat = {.status = 204},
       .poll = {.body = "{}"},
       .cycles = 3,
       .due = {15, 27, 39},
       .heartbeats = 3,
       .logs = {}},
      {.name = "back-off doubles while neither exchange gets through",
       .settings = R"("backoff":true)",
       .draw = kHighest,
       .heartbeat = {.status = 503},
       .poll = {.status = 502},
       .cycles = 3,
       .due = {33, 96, 219},
       .heartbeats = 3,
       .logs = {"backoff: next cycle in 30 seconds", "backoff: next cycle in 60 seconds",
                "backoff: next cycle in 120 seconds"}},
      {.name = "back-off honours Retry-After",
       .settings = R"("backoff":true)",
       .draw = kLowest,
       .heartbeat = {.status = 429, .headers = {{"Retry-After", "100"}}},
       .poll = {.status = 503, .headers = {{"Retry-After", "garbage"}}},
       .cycles = 2,
       .due = {103, 206},
       .heartbeats = 2,
       .logs = {"backoff: next cycle in 100 seconds"}},
      {.name = "no back-off while the poll gets through",
       .settings = R"("backoff":true)",
       .draw = kHighest,
       .heartbeat = {.status = 503},
       .poll = {.body = "{}"},
       .cycles = 3,
       .due = {18, 33, 48},
       .heartbeats = 3,
       .logs = {}},
      {.name = "without back-off a failing server keeps the rhythm",
       .settings = "",
       .draw = kHighest,
       .heartbeat = {.status = 503},
       .poll = {.status = 503},
       .cycles = 3,
       .due = {18, 33, 48},
       .heartbeats = 3,
       .logs = {}},
      {.name = "heartbeats every 60 s of 15 s polls",
       .settings = R"("use_heartbeat_seconds":true,"heartbeat_seconds":60)",
       .draw = kHighest,
       .heartbeat = {.status = 204},
       .poll = {.body = "{}"},
       .cycles = 6,
       .due = {18, 33, 48, 63, 78, 93},
       .heartbeats = 2,
       .logs = {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_ = TestServer::StartHttp();
    server_->OnScript("POST", kHeartbeat, {c.heartbeat});
    server_->OnScript("GET", kPoll, {c.poll});
    writeConfig(std::string(R"("device_id":"dev-1","device_secret":"s-1")") +
                (c.settings.empty() ? "" : ",") + c.settings);
    // The child copies options_, so every splay, jitter and back-off draw returns this case's
    // value.
    options_.random = [draw = c.draw] { return draw; };
    Outcome got = runLoop(c.cycles);
    EXPECT_EQ(got.sleeps, c.due);
    EXPECT_EQ(got.heartbeats, c.heartbeats);
    // Other lines may come before, between and after the expected ones, but those must appear in
    // this order.
    std::string pattern = "(.*\n)*";
    for (const std::string& line : c.logs) pattern += LogLine(line) + "(.*\n)*";
    EXPECT_THAT(got.log, MatchesRegex(pattern));
    // A case that expects no lines must not have logged any back-off line at all.
    if (c.logs.empty()) {
      EXPECT_THAT(got.log, ::testing::Not(::testing::HasSubstr("backoff")));
    }
  }
}

TEST_F(MainLoopTest, PendingWaitIsFifteenSeconds) {
  writeConfig(R"("enrollment_id":"enr-0")");
  server_->OnScript("POST", kStatus, {{.status = 503, .body = ""}});
  // A failed status query leads to one 15 s sleep from 1000, and the child ends on that first
  // sleep.
  Outcome got = runLoop(1);
  EXPECT_EQ(got.sleeps, std::vector<int64_t>{15});
}

}  // namespace
}  // namespace velm::driver
