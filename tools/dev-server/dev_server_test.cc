/*
 * Tests for the development server: its signing-key storage and rotation, the default state
 * directory, the Registry's lifetimes and failure plans, and the HTTP endpoints of a real
 * DevServer. The DevServerTest fixture creates a key in a fresh state directory, binds on an
 * ephemeral loopback port, runs Serve() on a thread and talks to it with an httplib client;
 * TearDown stops the server and joins that thread. Enroll walks request, admin claim and status to
 * obtain device credentials, which later tests use to poll commands and post results. The rotation
 * tests check, through expectOneChain, that concurrent rotations each build on the key the
 * previous one wrote.
 */
#include "tools/dev-server/dev_server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <vector>

#include "internal/crypto/signature.h"
#include "internal/json/json_reader.h"
#include "internal/platform/text.h"
#include "internal/testing/scoped_env.h"
#include "internal/testing/temp_dir.h"
#include "internal/testserver/test_server.h"
#include "tools/dev-server/messages.h"
#include "tools/dev-server/registry.h"
#include "tools/dev-server/server_key.h"

namespace velm::devserver {
namespace {

using velm::testing::ModeOf;
using velm::testing::ReadTestFile;
using velm::testing::ScopedTempDir;
using velm::testing::ScopedUmask;
using velm::testing::WriteTestFile;

// Passed to every Bind as the admin token; one case also sends it as a device secret to show the
// two credentials are kept apart.
constexpr char kToken[] = "admin-token-for-tests";

TEST(ServerKeyTest, CreatedPrivatelyOnceThenReadBack) {
  ScopedTempDir tmp;
  const std::string dir = tmp.Join("state/nested");
  // The umask of 022 is in force only inside this lambda, so the key and its directory must come
  // out private even though that umask would leave them readable by group and others.
  auto first = [&] {
    ScopedUmask mask(022);
    return LoadOrCreateServerKey(dir);
  }();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(ModeOf(dir), 0700);
  EXPECT_EQ(ModeOf(dir + "/server-key.json"), 0600);
  EXPECT_EQ(first->public_key.size(), 32u);
  // The secret key carries the public key after its first 32 bytes, so the two halves are checked
  // to belong together.
  EXPECT_EQ(first->secret_key.substr(32), first->public_key);

  // With the file now in place, a second load reads it back instead of creating a new key; an
  // equal secret proves it.
  auto second = LoadOrCreateServerKey(dir);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->secret_key, first->secret_key);
}

TEST(ServerKeyTest, RotationSignsWithANewKeyAndKeepsThePreviousOne) {
  ScopedTempDir tmp;
  const std::string dir = tmp.Join("state");
  // Rotation never creates a first key: with no key file it fails, naming the file.
  auto none = RotateServerKey(dir);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), dir + "/server-key.json: no key to rotate");

  auto original = LoadOrCreateServerKey(dir);
  ASSERT_TRUE(original) << original.error().message();
  auto rotated = RotateServerKey(dir);
  ASSERT_TRUE(rotated) << rotated.error().message();
  // The previous key returned is the one that was on disk, and the reload below shows the rotated
  // key replaced it in server-key.json.
  EXPECT_EQ(rotated->previous.secret_key, original->secret_key);
  EXPECT_NE(rotated->current.public_key, original->public_key);
  EXPECT_EQ(ModeOf(dir + "/previous-server-key.json"), 0600);
  auto reloaded = LoadOrCreateServerKey(dir);
  ASSERT_TRUE(reloaded) << reloaded.error().message();
  EXPECT_EQ(reloaded->secret_key, rotated->current.secret_key);

  // A second rotation keeps only the key it replaced.
  auto again = RotateServerKey(dir);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->previous.secret_key, rotated->current.secret_key);
}

// Each rotation must read the key the one before it wrote: the rotations form one chain from
// the original key, and the key file ends at its last link.
void expectOneChain(const std::string& original,
                    std::vector<std::pair<std::string, std::string>> previous_and_current,
                    const std::string& on_disk) {
  // Walks the chain from the original key. Example: original A, links {(B,C),(A,B)}: step 0 finds
  // (A,B) and moves to B, step 1 finds (B,C) and moves to C, and the key on disk must then be C.
  std::string at = original;
  for (size_t step = 0; !previous_and_current.empty(); ++step) {
    auto next = std::find_if(previous_and_current.begin(), previous_and_current.end(),
                             [&](const auto& link) { return link.first == at; });
    ASSERT_NE(next, previous_and_current.end()) << "no rotation replaced the key of step " << step;
    at = next->second;
    // Each link is used once, so two rotations that both read the same key leave one link no step
    // can reach, and the ASSERT above ends the check.
    previous_and_current.erase(next);
  }
  EXPECT_EQ(on_disk, at);
}

TEST(ServerKeyTest, ConcurrentRotationsFollowOneAnother) {
  ScopedTempDir tmp;
  const std::string dir = tmp.Join("state");
  auto original = LoadOrCreateServerKey(dir);
  ASSERT_TRUE(original) << original.error().message();
  constexpr int kRotations = 8;
  // Each slot starts as the error "not run", so a slot a thread never filled fails below with that
  // message.
  std::vector<ErrorOr<RotatedServerKeys>> results(kRotations, std::unexpected(Error("not run")));
  std::vector<std::thread> threads;
  for (int i = 0; i < kRotations; ++i) {
    // Every thread rotates the same directory at once; only the chain check below tells whether
    // they followed one another.
    threads.emplace_back([&results, &dir, i] { results[i] = RotateServerKey(dir); });
  }
  for (std::thread& t : threads) t.join();
  std::vector<std::pair<std::string, std::string>> links;
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().message();
    links.emplace_back(r->previous.public_key, r->current.public_key);
  }
  auto reloaded = LoadOrCreateServerKey(dir);
  ASSERT_TRUE(reloaded) << reloaded.error().message();
  expectOneChain(original->public_key, links, reloaded->public_key);
  // No temporary file of any rotation may remain once all have finished.
  EXPECT_FALSE(std::filesystem::exists(dir + "/server-key.json.new"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/previous-server-key.json.new"));
}

// A rotation killed after writing a temporary file leaves it behind; the next one replaces it.
TEST(ServerKeyTest, RotationReplacesTemporaryFilesLeftByAKilledOne) {
  ScopedTempDir tmp;
  const std::string dir = tmp.Join("state");
  auto original = LoadOrCreateServerKey(dir);
  ASSERT_TRUE(original) << original.error().message();
  // A truncated JSON text and an empty file stand for the leftovers of an interrupted write;
  // neither may make the rotation fail.
  WriteTestFile(dir + "/server-key.json.new", "{\"public_key_b64\":", 0600);
  WriteTestFile(dir + "/previous-server-key.json.new", "", 0600);
  auto rotated = RotateServerKey(dir);
  ASSERT_TRUE(rotated) << rotated.error().message();
  EXPECT_EQ(rotated->previous.secret_key, original->secret_key);
  auto reloaded = LoadOrCreateServerKey(dir);
  ASSERT_TRUE(reloaded) << reloaded.error().message();
  EXPECT_EQ(reloaded->secret_key, rotated->current.secret_key);
  EXPECT_FALSE(std::filesystem::exists(dir + "/server-key.json.new"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/previous-server-key.json.new"));
}

TEST(ServerKeyTest, RefusesKeyFilesItShouldNotSignWith) {
  ScopedTempDir tmp;
  auto good = LoadOrCreateServerKey(tmp.path());
  ASSERT_TRUE(good);
  const std::string path = tmp.Join("server-key.json");
  const std::string text = ReadTestFile(path);
  // A key pair whose halves do not belong together, broken JSON, and a readable key file.
  std::string mismatched = text;
  // The offset 19 is the length of the text "public_key_b64": " that precedes the value, so the
  // first four characters of the public key are overwritten while the secret key stays as it was.
  mismatched.replace(mismatched.find("\"public_key_b64\": \"") + 19, 4, "AAAA");
  static const struct {
    const char* name;
    std::string content;
    unsigned mode;
    const char* message_part;
  } cases[] = {
      {"mismatched", mismatched, 0600, "not a consistent Ed25519 key pair"},
      {"not json", "{", 0600, "server-key.json"},
      {"group readable", text, 0640, "must not be accessible by group or others"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases rewrite the same path; the chmod then sets each case's own mode on the file
    // explicitly.
    WriteTestFile(path, c.content, c.mode);
    chmod(path.c_str(), c.mode);
    auto key = LoadOrCreateServerKey(tmp.path());
    ASSERT_FALSE(key);
    EXPECT_NE(key.error().message().find(c.message_part), std::string::npos)
        << key.error().message();
  }
}

// Whoever can place or replace the key or its directory signs commands for every agent that trusts
// the server: such a state is refused, and a new key never goes where a link points.
TEST(ServerKeyTest, RefusesStateOthersControl) {
  // Handing a file or directory to another user with chown needs root, so the test is skipped for
  // anyone else.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
  // Any user id other than root's serves as the other owner here.
  constexpr uid_t kOther = 65534;
  ScopedTempDir source;
  // A valid key made in a separate directory, for the cases that copy it or link to it.
  ASSERT_TRUE(LoadOrCreateServerKey(source.path()));
  const std::string valid_key = source.Join("server-key.json");
  static const struct {
    const char* name;
    // Prepares the state directory `dir` (which exists, 0700, ours, and holds no key).
    void (*prepare)(const std::string& dir, const std::string& valid_key);
    const char* message_part;
  } cases[] = {
      {"directory of another user",
       [](const std::string& dir, const std::string&) {
         // The directory itself now belongs to another user while keeping mode 0700.
         ASSERT_EQ(chown(dir.c_str(), kOther, 0), 0);
       },
       "state directory is not owned by the user running the server"},
      {"directory writable by others",
       [](const std::string& dir, const std::string&) { ASSERT_EQ(chmod(dir.c_str(), 0777), 0); },
       "state directory must not be writable by group or others"},
      {"directory writable by the group",
       [](const std::string& dir, const std::string&) { ASSERT_EQ(chmod(dir.c_str(), 0770), 0); },
       "state directory must not be writable by group or others"},
      {"key of another user",
       [](const std::string& dir, const std::string& key) {
         WriteTestFile(dir + "/server-key.json", ReadTestFile(key), 0600);
         ASSERT_EQ(chown((dir + "/server-key.json").c_str(), kOther, 0), 0);
       },
       "key file is not owned by the user running the server"},
      {"key linked to a key elsewhere",
       [](const std::string& dir, const std::string& key) {
         // The link points at a valid key, so only the link itself can be the reason for refusal.
         ASSERT_EQ(symlink(key.c_str(), (dir + "/server-key.json").c_str()), 0);
       },
       "key file is a symbolic link"},
      {"link to where a new key would go",
       [](const std::string& dir, const std::string&) {
         // A dangling link: writing a new key through it would create the file elsewhere, which
         // the lstat check below catches.
         ASSERT_EQ(symlink((dir + "/elsewhere").c_str(), (dir + "/server-key.json").c_str()), 0);
       },
       "server-key.json"},
      {"key that is a directory",
       [](const std::string& dir, const std::string&) {
         ASSERT_EQ(mkdir((dir + "/server-key.json").c_str(), 0700), 0);
       },
       "key file is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir tmp;
    const std::string dir = tmp.Join("state");
    // Each case starts from a fresh directory that is ours, 0700 and empty, as the prepare
    // functions expect.
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    c.prepare(dir, valid_key);
    auto key = LoadOrCreateServerKey(dir);
    ASSERT_FALSE(key) << "accepted";
    EXPECT_NE(key.error().message().find(c.message_part), std::string::npos)
        << key.error().message();
    struct stat st {};
    // Whatever the case, nothing may exist at elsewhere afterwards; lstat fails only when no file
    // or link is there.
    EXPECT_NE(lstat((dir + "/elsewhere").c_str(), &st), 0) << "a key was written through a link";
  }
}

TEST(ServerKeyTest, DefaultStateDirIsPerUser) {
  static const struct {
    const char* xdg_state_home;
    const char* home;
    const char* want;  // null: an error
  } cases[] = {
      {"/home/ann/.state", "/home/ann", "/home/ann/.state/velm-dev-server"},
      {nullptr, "/home/ann", "/home/ann/.local/state/velm-dev-server"},
      {"", "/home/ann", "/home/ann/.local/state/velm-dev-server"},
      {"relative/state", "/home/ann", "/home/ann/.local/state/velm-dev-server"},
      {nullptr, nullptr, nullptr},
      {nullptr, "relative", nullptr},
  };
  for (const auto& c : cases) {
    auto dir = DefaultStateDir(c.xdg_state_home, c.home);
    if (c.want == nullptr) {
      // On this branch a returned path is unexpected, so it is printed to show what came back.
      ASSERT_FALSE(dir) << *dir;
      EXPECT_NE(dir.error().message().find("pass --state-dir"), std::string::npos);
    } else {
      ASSERT_TRUE(dir) << dir.error().message();
      EXPECT_EQ(*dir, c.want);
    }
  }
}

// A server on an ephemeral loopback port, served from a thread for the length of one test.
class DevServerTest : public ::testing::Test {
 protected:
  void Start(Settings settings = {}) {
    // The key lives in the fixture's state directory, which also lets the rotation tests reload it
    // from disk afterwards.
    auto key = LoadOrCreateServerKey(state_.path());
    ASSERT_TRUE(key) << key.error().message();
    // Remembered so that tests can verify command signatures against the key the server started
    // with.
    public_key_ = key->PublicKeyB64();
    // Port 0 lets Bind choose a free port; the client below connects to the port the server
    // reports.
    auto server = DevServer::Bind(
        {.host = "127.0.0.1", .port = 0, .settings = settings, .state_dir = state_.path()},
        std::move(*key), kToken);
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    // Serve() blocks until Stop(), so it runs on its own thread while the test body acts as the
    // client.
    thread_ = std::thread([this] { server_->Serve(); });
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
  }

  // A test whose Start failed or was never called has no server and no thread to stop.
  void TearDown() override {
    if (!server_) return;
    // Stop() must come first: the join would otherwise wait forever on a Serve() that never
    // returns.
    server_->Stop();
    thread_.join();
  }

  httplib::Result Post(const std::string& path, const std::string& body,
                       const httplib::Headers& headers = {}) {
    // Every body goes out as application/json, including the empty body of a key rotation.
    return client_->Post(path.c_str(), headers, body, "application/json");
  }
  httplib::Result Get(const std::string& path, const httplib::Headers& headers = {}) {
    return client_->Get(path.c_str(), headers);
  }
  // The admin side expects exactly "Bearer " and the token; lower-case schemes are refused, as a
  // device test shows.
  static httplib::Headers Admin() { return {{"Authorization", std::string("Bearer ") + kToken}}; }
  static httplib::Headers Device(const std::string& id, const std::string& secret) {
    return {{"Authorization", "Bearer " + secret}, {"X-Device-Id", id}};
  }

  struct Credentials {
    std::string enrollment_id, code, device_id, device_secret;
  };
  // Enrolls with an agent-shaped request and claims the code through the admin endpoint.
  Credentials Enroll(const std::string& device_key = "device-public-key") {
    Credentials c;
    auto req = Post("/api/v1/enrollment/request",
                    R"({"health":{"hostname":"desk-7"},"public_key":")" + device_key + R"("})");
    EXPECT_TRUE(req && req->status == 200);
    if (!req) return c;
    EXPECT_TRUE(json::Decode(req->body, [&](json::ObjectReader& r) {
      r.Text("enrollment_id", &c.enrollment_id);
      r.Text("code", &c.code);
    }));
    // Claiming through the admin endpoint is what turns the pending enrollment into a device, so
    // the status query below can return credentials.
    auto claim = Post("/admin/claim", R"({"code":")" + c.code + R"("})", Admin());
    EXPECT_TRUE(claim && claim->status == 200);
    // The status query must repeat the public key sent with the request, or it is refused.
    auto status =
        Post("/api/v1/enrollment/status", R"({"enrollment_id":")" + c.enrollment_id +
                                              R"(","public_key":")" + device_key + R"("})");
    EXPECT_TRUE(status && status->status == 200);
    if (!status) return c;
    EXPECT_TRUE(json::Decode(status->body, [&](json::ObjectReader& r) {
      r.Text("device_id", &c.device_id);
      r.Text("device_secret", &c.device_secret);
    }));
    return c;
  }

  std::vector<crypto::SignedCommand> Poll(const Credentials& c) {
    std::vector<crypto::SignedCommand> commands;
    auto res = Get("/api/v1/devices/commands", Device(c.device_id, c.device_secret));
    EXPECT_TRUE(res && res->status == 200);
    if (!res) return commands;
    // Each entry of the commands array is decoded into the same SignedCommand fields the signature
    // covers, so Verify can check them.
    EXPECT_TRUE(json::Decode(res->body, [&](json::ObjectReader& r) {
      r.ObjectList<crypto::SignedCommand>(
          "commands", &commands,
          [](json::ObjectReader& e, crypto::SignedCommand& c) { crypto::DecodeFields(e, &c); });
    }));
    return commands;
  }

  ScopedTempDir state_;
  std::string public_key_;
  std::unique_ptr<DevServer> server_;
  std::thread thread_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(DevServerTest, EnrollmentStaysPendingUntilClaimedThenHandsOutCredentials) {
  Start();
  auto req =
      Post("/api/v1/enrollment/request", R"({"health":{"hostname":"desk-7"},"public_key":"pk-1"})");
  ASSERT_TRUE(req);
  ASSERT_EQ(req->status, 200) << req->body;
  std::string enrollment_id, code, expires_at;
  ASSERT_TRUE(json::Decode(req->body, [&](json::ObjectReader& r) {
    r.Text("enrollment_id", &enrollment_id);
    r.Text("code", &code);
    r.Text("expires_at", &expires_at);
  }));
  // Only the length of the code is checked here; its characters are not.
  EXPECT_EQ(code.size(), 9u);
  // The expiry is a UTC timestamp ending in Z, as the Registry test below shows in full.
  EXPECT_EQ(expires_at.back(), 'Z');

  const std::string status_body =
      R"({"enrollment_id":")" + enrollment_id + R"(","public_key":"pk-1"})";
  auto pending = Post("/api/v1/enrollment/status", status_body);
  ASSERT_TRUE(pending);
  // Before a claim the reply carries the status and nothing else, in particular no credentials.
  EXPECT_EQ(pending->body, R"({"status":"pending"})");

  // The code is matched without regard to letter case; a second claim is refused.
  const std::string lower = AsciiLower(code);
  auto claim = Post("/admin/claim", R"({"code":")" + lower + R"("})", Admin());
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->status, 200) << claim->body;
  auto again = Post("/admin/claim", R"({"code":")" + code + R"("})", Admin());
  ASSERT_TRUE(again);
  // The code was already used by the claim above, so the second claim gets 409 even though its
  // letter case differs.
  EXPECT_EQ(again->status, 409);

  // Credentials come back on every query, so an agent that failed to store them can ask again.
  for (int i = 0; i < 2; ++i) {
    auto claimed = Post("/api/v1/enrollment/status", status_body);
    ASSERT_TRUE(claimed);
    Activation a;
    ASSERT_TRUE(json::Decode(claimed->body, [&](json::ObjectReader& r) {
      r.Text("status", &a.status);
      r.Text("device_id", &a.device_id);
      r.Text("device_secret", &a.device_secret);
      r.Text("organization", &a.organization);
      r.Text("site", &a.site);
      r.Text("device_name", &a.device_name);
    }));
    EXPECT_EQ(a.status, "claimed");
    // rfind with position 0 only matches at the start, so this checks that the id begins with
    // dev-.
    EXPECT_EQ(a.device_id.rfind("dev-", 0), 0u);
    EXPECT_EQ(a.device_secret.size(), 64u);
    EXPECT_EQ(a.device_name, "desk-7");
    EXPECT_FALSE(a.organization.empty());
    EXPECT_FALSE(a.site.empty());
  }
}

TEST_F(DevServerTest, RefusesBadEnrollmentAndClaimRequests) {
  Start();
  // A real enrollment, so the cases below can name an existing id and code and fail for the reason
  // they name.
  Credentials c = Enroll("pk-1");
  static const struct {
    const char* name;
    std::string path;
    std::string body;
    bool admin;
    int status;
  } cases[] = {
      {"no public key", "/api/v1/enrollment/request", R"({"health":{}})", false, 400},
      {"not json", "/api/v1/enrollment/request", "{", false, 400},
      {"unknown enrollment", "/api/v1/enrollment/status",
       R"({"enrollment_id":"enr-0","public_key":"pk-1"})", false, 404},
      {"other device key", "/api/v1/enrollment/status",
       R"({"enrollment_id":")" + c.enrollment_id + R"(","public_key":"pk-2"})", false, 403},
      {"unknown code", "/admin/claim", R"({"code":"AAAA-AAAA"})", true, 404},
      {"claim without token", "/admin/claim", R"({"code":")" + c.code + R"("})", false, 401},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Only cases marked admin send the admin token; the others go with no headers at all.
    auto res = Post(tc.path, tc.body, tc.admin ? Admin() : httplib::Headers{});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, tc.status) << res->body;
  }
}

TEST_F(DevServerTest, DeviceAndAdminEndpointsNeedTheirCredentials) {
  Start();
  Credentials c = Enroll();
  ASSERT_FALSE(c.device_secret.empty());
  // A second device, whose secret must not open the first device's endpoints.
  Credentials other = Enroll("pk-other");
  static const struct {
    const char* name;
    httplib::Headers headers;
  } refused[] = {
      {"none", {}},
      {"secret without device id", {{"Authorization", "Bearer " + c.device_secret}}},
      {"device id without secret", {{"X-Device-Id", c.device_id}}},
      {"wrong secret", Device(c.device_id, c.device_secret.substr(1) + "0")},
      {"another device's secret", Device(c.device_id, other.device_secret)},
      {"lower-case scheme",
       {{"Authorization", "bearer " + c.device_secret}, {"X-Device-Id", c.device_id}}},
      {"admin token as device secret", Device(c.device_id, kToken)},
  };
  for (const auto& tc : refused) {
    SCOPED_TRACE(tc.name);
    // Both device endpoints are tried with every refused header set, for the command poll and the
    // heartbeat alike.
    auto poll = Get("/api/v1/devices/commands", tc.headers);
    ASSERT_TRUE(poll);
    EXPECT_EQ(poll->status, 401);
    auto beat = Post("/api/v1/devices/heartbeat", "{}", tc.headers);
    ASSERT_TRUE(beat);
    EXPECT_EQ(beat->status, 401);
  }
  // The device's own credentials do not open the admin side.
  auto listing = Get("/admin/devices", Device(c.device_id, c.device_secret));
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->status, 401);
  auto queue =
      Post("/admin/commands", R"({"device_id":")" + c.device_id + R"(","action":"HEALTH_CHECK"})",
           {{"Authorization", "Bearer " + c.device_secret}});
  ASSERT_TRUE(queue);
  EXPECT_EQ(queue->status, 401);

  // After all the refusals the correct credentials still work, and an empty queue gives an empty
  // commands array.
  auto ok = Get("/api/v1/devices/commands", Device(c.device_id, c.device_secret));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, R"({"commands":[]})");
}

TEST_F(DevServerTest, QueuedCommandsAreSignedForTheAgentAndLeaveTheQueueWithTheirResult) {
  Start();
  Credentials c = Enroll();
  auto queued =
      Post("/admin/commands",
           R"({"device_id":")" + c.device_id +
               R"(","action":"INSTALL_PACKAGE","package_name":"vim","package_version":"2:9.0"})",
           Admin());
  ASSERT_TRUE(queued);
  ASSERT_EQ(queued->status, 200) << queued->body;
  auto second = Post("/admin/commands",
                     R"({"device_id":")" + c.device_id + R"(","action":"HEALTH_CHECK"})", Admin());
  ASSERT_TRUE(second && second->status == 200);

  // Still queued on a second poll: a command leaves the queue only once its result is in.
  Poll(c);
  auto commands = Poll(c);
  ASSERT_EQ(commands.size(), 2u);
  const auto& cmd = commands[0];
  EXPECT_EQ(cmd.DeviceID, c.device_id);
  EXPECT_EQ(cmd.Action, "INSTALL_PACKAGE");
  EXPECT_EQ(cmd.PackageName, "vim");
  EXPECT_EQ(cmd.PackageVersion, "2:9.0");
  // With default settings a command lives 300 seconds from issue.
  EXPECT_EQ(cmd.ExpiresAtUnix - cmd.IssuedAtUnix, 300);
  // Two commands for the same device get different nonces and ids, so neither can be replayed as
  // the other.
  EXPECT_NE(cmd.Nonce, commands[1].Nonce);
  EXPECT_NE(cmd.ID, commands[1].ID);
  for (const auto& command : commands) {
    auto st = crypto::Verify(public_key_, command);
    EXPECT_TRUE(st) << st.error().message();
  }
  // Changing one signed field, here the package name, makes verification fail.
  crypto::SignedCommand tampered = cmd;
  tampered.PackageName = "vin";
  EXPECT_FALSE(crypto::Verify(public_key_, tampered));

  const auto auth = Device(c.device_id, c.device_secret);
  auto posted =
      Post("/api/v1/commands/" + cmd.ID + "/result",
           R"({"status":"failed","output":"E: no space","error":"exit status 100"})", auth);
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 204);
  // A result for a command id the server never issued gets 404.
  auto unknown = Post("/api/v1/commands/cmd-unknown/result", R"({"status":"success"})", auth);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  // The result of the first command removed it from the queue; only the HEALTH_CHECK command
  // remains.
  ASSERT_EQ(Poll(c).size(), 1u);

  auto listing = Get("/admin/devices", Admin());
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->status, 200);
  // The listing is pretty-printed with a space after each colon, which these searches depend on.
  EXPECT_NE(listing->body.find(R"("status": "failed")"), std::string::npos) << listing->body;
  EXPECT_NE(listing->body.find(R"("error": "exit status 100")"), std::string::npos);
  EXPECT_NE(listing->body.find(R"("action": "INSTALL_PACKAGE")"), std::string::npos);
  // The device secret must never appear in the admin listing.
  EXPECT_EQ(listing->body.find(c.device_secret), std::string::npos) << "secret leaked";
}

TEST_F(DevServerTest, ResultPostsFailAsAskedAndAreThenRecordedAgain) {
  Start();
  Credentials c = Enroll();
  const auto auth = Device(c.device_id, c.device_secret);
  auto queued = Post("/admin/commands",
                     R"({"device_id":")" + c.device_id + R"(","action":"HEALTH_CHECK"})", Admin());
  ASSERT_TRUE(queued && queued->status == 200);
  // The path of the first queued command's result, posted repeatedly below.
  const std::string path = "/api/v1/commands/" + Poll(c).at(0).ID + "/result";
  const std::string result = R"({"status":"success","output":"ok"})";

  static const struct {
    const char* name;
    std::string body;
    int status;
  } refused[] = {
      {"status below 400", R"({"status":302,"count":1})", 400},
      {"status above 599", R"({"status":600,"count":1})", 400},
      {"negative seconds", R"({"seconds":-1})", 400},
      {"a day and a second", R"({"seconds":86401})", 400},
      {"line break in retry_after", R"({"count":1,"retry_after":"1
X: y"})",
       400},
  };
  for (const auto& tc : refused) {
    SCOPED_TRACE(tc.name);
    auto res = Post("/admin/fail-results", tc.body, Admin());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, tc.status) << res->body;
  }
  // The fail-results plan is an admin endpoint and needs the token like the others.
  auto no_token = Post("/admin/fail-results", R"({"count":1})");
  ASSERT_TRUE(no_token);
  EXPECT_EQ(no_token->status, 401);

  // Two posts fail (the default 503, then 429 with a Retry-After), the third is recorded.
  auto plan = Post("/admin/fail-results", R"({"count":1})", Admin());
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->status, 204);
  auto first = Post(path, result, auth);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 503);
  EXPECT_FALSE(first->has_header("Retry-After"));
  // A plan with a status, a Retry-After value and a 60-second window but no count.
  ASSERT_TRUE(
      Post("/admin/fail-results", R"({"status":429,"retry_after":"7","seconds":60})", Admin()));
  auto second = Post(path, result, auth);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 429);
  EXPECT_EQ(second->get_header_value("Retry-After"), "7");
  // A refused result leaves the command queued, so the agent can post it again.
  EXPECT_EQ(Poll(c).size(), 1u) << "a refused result leaves the command queued";
  // Both limits 0 end the failure before its time is up.
  ASSERT_TRUE(Post("/admin/fail-results", "{}", Admin()));
  auto third = Post(path, result, auth);
  ASSERT_TRUE(third);
  // The plan "{}" ended the failure, so this post of the same result is recorded and the queue
  // empties.
  EXPECT_EQ(third->status, 204);
  EXPECT_TRUE(Poll(c).empty());
}

TEST(RegistryTest, ResultFailureEndsWithItsTimeOrItsCount) {
  ScopedTempDir state;
  auto key = LoadOrCreateServerKey(state.path());
  ASSERT_TRUE(key);
  Registry registry(std::move(*key), {});
  // With no plan set, no failure is handed out.
  EXPECT_FALSE(registry.TakeResultFailure(1000));
  // A plan from time 1000 for 60 seconds and no count: failures are handed out while the time is
  // before 1060.
  registry.FailResults({.status = 500, .retry_after = "", .seconds = 60}, 1000);
  EXPECT_EQ(registry.TakeResultFailure(1000)->status, 500);
  // At 1059 the window is still open, and a plan without a count has no limit on how many failures
  // it hands out.
  EXPECT_TRUE(registry.TakeResultFailure(1059));
  EXPECT_FALSE(registry.TakeResultFailure(1060));
  // Once the plan has ended, an earlier time does not bring it back.
  EXPECT_FALSE(registry.TakeResultFailure(1001)) << "over once its time is up";

  // With a count of 2, the third take at 2002 fails to get a failure although 60 seconds have not
  // passed.
  registry.FailResults({.status = 503, .retry_after = "", .seconds = 60, .count = 2}, 2000);
  EXPECT_TRUE(registry.TakeResultFailure(2000));
  EXPECT_TRUE(registry.TakeResultFailure(2001));
  EXPECT_FALSE(registry.TakeResultFailure(2002)) << "over once its count is used";
}

TEST_F(DevServerTest, RotatedKeySignsLaterCommandsAndThePreviousOneIsKept) {
  Start();
  Credentials c = Enroll();
  const std::string queue = R"({"device_id":")" + c.device_id + R"(","action":"HEALTH_CHECK"})";
  ASSERT_TRUE(Post("/admin/commands", queue, Admin()));
  // The rotation needs the admin token and an empty body; it answers with both public keys.
  auto rotated = Post("/admin/rotate-key", "", Admin());
  ASSERT_TRUE(rotated);
  ASSERT_EQ(rotated->status, 200) << rotated->body;
  std::string new_key, previous_key;
  ASSERT_TRUE(json::Decode(rotated->body, [&](json::ObjectReader& r) {
    r.Text("public_key", &new_key);
    r.Text("previous_public_key", &previous_key);
  }));
  EXPECT_EQ(previous_key, public_key_);
  EXPECT_NE(new_key, public_key_);
  // Queued after the rotation, so it must be signed with the new key.
  ASSERT_TRUE(Post("/admin/commands", queue, Admin()));

  auto commands = Poll(c);
  ASSERT_EQ(commands.size(), 2u);
  // A command is signed when it is queued, so the earlier command keeps the old key's signature
  // after the rotation.
  EXPECT_TRUE(crypto::Verify(public_key_, commands[0]));  // queued before: old signature kept
  EXPECT_TRUE(crypto::Verify(new_key, commands[1]));
  EXPECT_FALSE(crypto::Verify(public_key_, commands[1]));
  // The key file now holds the new key, the previous one beside it.
  auto reloaded = LoadOrCreateServerKey(state_.path());
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->PublicKeyB64(), new_key);
  EXPECT_EQ(ModeOf(state_.Join("previous-server-key.json")), 0600);
}

TEST_F(DevServerTest, ConcurrentRotationsAllSucceedAndTheServerSignsWithTheKeyOnDisk) {
  Start();
  Credentials c = Enroll();
  constexpr int kRotations = 8;
  // Each thread writes only its own slot; a status left at 0 means the request never got a reply.
  std::vector<std::string> bodies(kRotations);
  std::vector<int> statuses(kRotations, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRotations; ++i) {
    threads.emplace_back([this, &bodies, &statuses, i] {
      // Each thread has its own client, so the eight rotations reach the server as concurrent
      // requests.
      httplib::Client client("127.0.0.1", server_->port());
      auto res = client.Post("/admin/rotate-key", Admin(), "", "application/json");
      if (!res) return;
      statuses[i] = res->status;
      bodies[i] = res->body;
    });
  }
  for (std::thread& t : threads) t.join();
  std::vector<std::pair<std::string, std::string>> links;
  for (int i = 0; i < kRotations; ++i) {
    ASSERT_EQ(statuses[i], 200) << bodies[i];
    std::string current, previous;
    ASSERT_TRUE(json::Decode(bodies[i], [&](json::ObjectReader& r) {
      r.Text("public_key", &current);
      r.Text("previous_public_key", &previous);
    }));
    links.emplace_back(previous, current);
  }
  auto on_disk = LoadOrCreateServerKey(state_.path());
  ASSERT_TRUE(on_disk) << on_disk.error().message();
  // The replies must form one chain from the start key to the key now on disk.
  expectOneChain(public_key_, links, on_disk->PublicKeyB64());

  const std::string queue = R"({"device_id":")" + c.device_id + R"(","action":"HEALTH_CHECK"})";
  ASSERT_TRUE(Post("/admin/commands", queue, Admin()));
  auto commands = Poll(c);
  ASSERT_EQ(commands.size(), 1u);
  // The server's signing key in memory must be the last link, the same key as on disk.
  EXPECT_TRUE(crypto::Verify(on_disk->PublicKeyB64(), commands[0]));
}

TEST_F(DevServerTest, KeepsTheLastHeartbeat) {
  Start();
  Credentials c = Enroll();
  const auto auth = Device(c.device_id, c.device_secret);
  // Two heartbeats with different hostnames; only the second should be kept.
  for (const char* host : {"first", "second"}) {
    auto res = Post("/api/v1/devices/heartbeat",
                    std::string(R"({"hostname":")") + host +
                        R"(","disk_total_gb":465.75,"memory_total_mb":15935,)"
                        R"("reliability":{"crash_count_24h":2},)"
                        R"("security":{"status":"warning","finding_count":1}})",
                    auth);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 204);
  }
  // The registry is read directly, bypassing the admin listing and its JSON.
  auto overview = server_->registry().Describe();
  ASSERT_EQ(overview.devices.size(), 1u);
  const auto& d = overview.devices[0];
  EXPECT_EQ(d.heartbeat_count, 2);
  ASSERT_TRUE(d.last_heartbeat);
  EXPECT_EQ(d.last_heartbeat->hostname, "second");
  EXPECT_EQ(d.last_heartbeat->memory_total_mb, 15935);
  EXPECT_EQ(d.last_heartbeat->crash_count_24h, 2);
  EXPECT_EQ(d.last_heartbeat->security_status, "warning");

  // A field of the wrong type, here a string for uptime_seconds, refuses the whole heartbeat with
  // 400.
  auto bad = Post("/api/v1/devices/heartbeat", R"({"uptime_seconds":"long"})", auth);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

TEST_F(DevServerTest, AutoClaimAnswersTheFirstStatusQueryWithCredentials) {
  // With auto_claim set, no admin claim is needed.
  Start({.auto_claim = true});
  auto req = Post("/api/v1/enrollment/request", R"({"health":{},"public_key":"pk"})");
  ASSERT_TRUE(req);
  std::string id;
  ASSERT_TRUE(
      json::Decode(req->body, [&](json::ObjectReader& r) { r.Text("enrollment_id", &id); }));
  auto status =
      Post("/api/v1/enrollment/status", R"({"enrollment_id":")" + id + R"(","public_key":"pk"})");
  ASSERT_TRUE(status);
  // The first status query already reports the device as claimed.
  EXPECT_NE(status->body.find(R"("status":"claimed")"), std::string::npos) << status->body;
}

TEST(RegistryTest, CodesAndCommandsFollowTheirLifetimes) {
  ScopedTempDir tmp;
  auto key = LoadOrCreateServerKey(tmp.path());
  ASSERT_TRUE(key);
  // Codes live 60 seconds and commands 300 seconds by default.
  Registry registry(*key, Settings{.code_ttl_seconds = 60, .command_ttl_seconds = 300});
  auto ticket = registry.RequestEnrollment("pk", "h", 1000);
  ASSERT_TRUE(ticket);
  // Requested at 1000 with a 60-second lifetime, the code expires at 1060, which is 17 minutes 40
  // seconds after the epoch.
  EXPECT_EQ(ticket->expires_at, "1970-01-01T00:17:40Z");
  // At 1060 the code is still pending: the expiry time itself still counts as valid.
  EXPECT_EQ(registry.EnrollmentStatus(ticket->enrollment_id, "pk", 1060)->status, "pending");
  EXPECT_EQ(registry.EnrollmentStatus(ticket->enrollment_id, "pk", 1061)->status, "expired");
  // An expired code cannot be claimed: 410.
  EXPECT_EQ(registry.Claim(ticket->code, 1061).error().status, 410);

  auto fresh = registry.RequestEnrollment("pk2", "h2", 2000);
  auto device = registry.Claim(fresh->code, 2000);
  ASSERT_TRUE(device);
  auto request = [](std::string device_id, std::string action, int64_t expires_in) {
    CommandRequest r;
    r.device_id = std::move(device_id);
    r.action = std::move(action);
    r.expires_in_seconds = expires_in;
    return r;
  };
  static const struct {
    int64_t expires_in;
    int64_t want_expiry;  // 0: refused with 400
  } cases[] = {{0, 2300}, {1, 2001}, {86400, 88400}, {-1, 0}, {86401, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires_in);
    auto cmd = registry.QueueCommand(request(device->device_id, "REBOOT", c.expires_in), 2000);
    if (c.want_expiry == 0) {
      ASSERT_FALSE(cmd);
      EXPECT_EQ(cmd.error().status, 400);
    } else {
      ASSERT_TRUE(cmd);
      EXPECT_EQ(cmd->IssuedAtUnix, 2000);
      EXPECT_EQ(cmd->ExpiresAtUnix, c.want_expiry);
    }
  }
  // An unknown device gives 404, and an empty action gives 400.
  EXPECT_EQ(registry.QueueCommand(request("dev-none", "REBOOT", 0), 2000).error().status, 404);
  EXPECT_EQ(registry.QueueCommand(request(device->device_id, "", 0), 2000).error().status, 400);
}

// HTTPS with the given certificate, and connections closed after one reply when asked.
TEST(DevServerTlsTest, ServesHttpsAndClosesConnectionsWhenAsked) {
  const auto& ca = velm::testing::SharedTestCa();
  // The same server setup is run with and without keep-alive.
  for (bool keep_alive : {true, false}) {
    SCOPED_TRACE(keep_alive ? "keep-alive" : "no keep-alive");
    ScopedTempDir state;
    auto key = LoadOrCreateServerKey(state.path());
    ASSERT_TRUE(key) << key.error().message();
    auto server = DevServer::Bind({.host = "127.0.0.1",
                                   .port = 0,
                                   .settings = {},
                                   .tls_cert_file = ca.cert_file,
                                   .tls_key_file = ca.key_file,
                                   .keep_alive = keep_alive},
                                  std::move(*key), kToken);
    ASSERT_TRUE(server) << server.error().message();
    // With a certificate and key the server's URL uses https, with the port it resolved.
    EXPECT_EQ((*server)->url(), "https://127.0.0.1:" + std::to_string((*server)->port()));
    std::thread thread([&] { (*server)->Serve(); });
    {  // the client goes first, so that no kept connection holds the server's stop up
      httplib::SSLClient client("127.0.0.1", (*server)->port());
      client.set_ca_cert_path(ca.ca_file.c_str());
      client.enable_server_certificate_verification(true);
      client.set_keep_alive(true);  // asks to keep the connection; the server decides
      // The listing needs the admin token here too; it is only used to get a reply over TLS.
      auto res = client.Get("/admin/devices", {{"Authorization", std::string("Bearer ") + kToken}});
      EXPECT_TRUE(res) << httplib::to_string(res.error());  // no ASSERT: the server must stop
      if (res) {
        EXPECT_EQ(res->status, 200);
        // Only with keep-alive off does the server answer with Connection: close, even though the
        // client asked to keep the connection.
        EXPECT_EQ(res->get_header_value("Connection") == "close", !keep_alive);
      }
    }
    (*server)->Stop();
    thread.join();
  }
}

TEST(DevServerTlsTest, RefusesACertificateWithoutAKey) {
  ScopedTempDir state;
  auto key = LoadOrCreateServerKey(state.path());
  ASSERT_TRUE(key) << key.error().message();
  // Only a certificate file is given; without its key Bind refuses rather than serving plain HTTP.
  auto server = DevServer::Bind({.host = "127.0.0.1",
                                 .port = 0,
                                 .settings = {},
                                 .tls_cert_file = velm::testing::SharedTestCa().cert_file},
                                std::move(*key), kToken);
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().message(), "TLS needs both a certificate and a key");
}

}  // namespace
}  // namespace velm::devserver
