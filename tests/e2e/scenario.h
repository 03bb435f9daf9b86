// The fixture shared by the end-to-end tests: a fresh machine inside the private world, fake
// system programs on PATH that record how they were called, a configuration writer, a server
// signing key, and helpers that run the real agent and read back what the servers received.
//
//   TEST_F(AgentTest, ...) {
//     auto server = StartApi({signer().Sign(Command("c-1", "HEALTH_CHECK"))});
//     WriteConfig(Enrolled(server->url()));
//     ChildResult r = RunAgent({"-once"});
//     EXPECT_EQ(Results(*server)[0].body,
//               R"({"status":"success","output":"health check requested"})");
//   }
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/crypto/signature.h"
#include "internal/testing/fake_programs.h"
#include "internal/testing/temp_dir.h"
#include "internal/testserver/test_server.h"
#include "tests/e2e/binaries.h"
#include "tests/e2e/world.h"
#include "tools/dev-server/server_key.h"

namespace velm::e2e {

// The fields an administrator or an earlier run may have put into agent.json, written as the agent
// itself would write them (zero intervals as their defaults, settings that are off left out).
struct AgentConfig {
  std::string api_url;
  std::string enrollment_id, enrollment_code, enrollment_expires_at;
  std::string device_id, device_secret;
  std::string server_public_key_b64;
  std::vector<std::string> additional_server_public_keys_b64;
  std::vector<std::string> api_tls_pins;
  std::optional<std::vector<std::string>> allowed_packages;
  int64_t heartbeat_seconds = 0;  // 0: the default 60
  int64_t poll_seconds = 0;
  bool dry_run = false;
  // The opt-in settings, left out when off.
  bool retry_results = false;
  int64_t splay_seconds = 0;
  int64_t poll_jitter_percent = 0;
  bool backoff = false;
  bool use_heartbeat_seconds = false;
  std::vector<std::string> release_public_keys_b64;
  std::string metrics_textfile;
  int64_t reboot_warning_minutes = 0;
  bool log_commands = false;
  int64_t apt_lock_timeout_seconds = 0;
};

// One posted result, from the path of the request and its body.
struct PostedResult {
  std::string command_id;
  std::string body;
  bool operator==(const PostedResult&) const = default;
};

inline constexpr char kDeviceId[] = "dev-e2e-1";
inline constexpr char kDeviceSecret[] = "secret-e2e-1";
// The server's enrollment replies that go with AgentTest::Pending: the ticket, then the claim.
inline constexpr char kTicket[] =
    R"({"enrollment_id":"enr-1","code":"ABCD-EFGH","expires_at":"2030-01-01T00:00:00Z"})";
inline constexpr char kClaimed[] =
    R"({"status":"claimed","device_id":"dev-e2e-1","device_secret":"secret-e2e-1",)"
    R"("organization":"Org","site":"Site","device_name":"Desk"})";

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // --- machine ---
  void WriteConfig(const AgentConfig& config);
  // An enrolled configuration for the API at `api_url`, trusting signer(), allowing vim and htop.
  AgentConfig Enrolled(const std::string& api_url) const;
  // A machine the administrator has only configured: server address, key and allowlist.
  AgentConfig Fresh(const std::string& api_url) const;
  // Fresh, after the server answered the enrollment request ("enr-1", "ABCD-EFGH").
  AgentConfig Pending(const std::string& api_url) const;
  // The exact text the agent writes for `config` (indented JSON, no final line feed).
  static std::string ConfigText(const AgentConfig& config);
  // Replaces the fake `program` with one that records its call and then runs `body` (sh).
  void FakeProgram(const std::string& program, const std::string& body);
  // Calls of `program` so far, each as "[arg1] [arg2] ...".
  std::vector<std::string> Calls(const std::string& program) const;
  // Mounts a tmpfs of `size_kib` KiB on `path` (made if missing); undone after the test.
  void MountTmpfs(const std::string& path, int size_kib);
  // Binds `source` (a file or a directory) over `target`, read-only when asked; undone after the
  // test, the latest mount first.
  void BindMount(const std::string& source, const std::string& target, bool read_only = false);
  // Undoes the mounts of MountTmpfs and BindMount now, the latest first (before ResetAgentPaths).
  void UnmountAll();

  // --- agent ---
  std::vector<std::string> AgentEnv() const;
  ChildResult RunAgent(std::vector<std::string> args,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));
  ChildProcess StartAgent(std::vector<std::string> args);

  // --- commands ---
  const devserver::ServerKey& signer() const { return signer_; }
  // A command for kDeviceId expiring in five minutes, not yet signed.
  static crypto::SignedCommand Command(std::string id, std::string action,
                                       std::string package_name = "",
                                       std::string package_version = "");
  // The command with its signature by signer() set.
  crypto::SignedCommand Sign(crypto::SignedCommand command) const;

  // --- servers ---
  // A management API on loopback answering heartbeats and results with 204 and every poll with
  // `commands` (always the same list).
  std::unique_ptr<testing::TestServer> StartApi(
      const std::vector<crypto::SignedCommand>& commands = {});
  // The results posted to `server`, in arrival order.
  static std::vector<PostedResult> Results(const testing::TestServer& server);
  // Paths of all requests `server` received, in arrival order.
  static std::vector<std::string> Paths(const testing::TestServer& server);

  velm::testing::ScopedTempDir tmp_;

 private:
  velm::testing::FakePrograms programs_{velm::testing::FakePrograms::PathUse::kUnchanged};
  devserver::ServerKey signer_;
  std::vector<std::string> mounts_;
};

// The body the agent posts for an outcome: compact JSON of status, output and (when not empty)
// error.
std::string ResultJson(const std::string& status, const std::string& output,
                       const std::string& error = "");

// A reply with a status and a body.
testing::Reply MakeReply(int status, std::string body = "");

// The results outbox of retry_results.
inline constexpr char kOutboxPath[] = "/var/lib/velm-corvane/pending-results.json";

// The whole file, or nullopt when it cannot be read.
std::optional<std::string> ReadOptional(const std::string& path);
using testing::ModeOf;

}  // namespace velm::e2e
