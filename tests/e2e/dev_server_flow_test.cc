// The real agent against the real development server: enrollment, a claim through the admin
// side, signed commands queued by the server and the results it keeps. The same path the demo
// walks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "internal/json/json_reader.h"
#include "tests/e2e/dev_server_process.h"
#include "tests/e2e/scenario.h"
#include "version.h"

namespace velm::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Runs the real agent against a running development server instead of a scripted one. The server
// listens on a loopback port it chooses and keeps its state in its own directory, and its printed
// facts give the agent its API address and the server's public key. The agent's first run logs a
// registration code, and the test claims that code through the admin endpoint. The device id
// returned by the claim is used to queue two commands, and the second run activates the agent and
// executes both. The admin device listing is then decoded to check the heartbeat count, the agent
// version and both results.
class DevServerFlowTest : public AgentTest {};

TEST_F(DevServerFlowTest, EnrollClaimAndRunQueuedCommands) {
  // Port 0 lets the system pick a free port, and the address actually used comes back as the
  // listen fact.
  DevServerProcess server({"--listen", "127.0.0.1:0", "--state-dir", tmp_.Join("dev-state")});
  EXPECT_THAT(server.fact("listen"), MatchesRegex(R"(127\.0\.0\.1:[0-9]+)"));
  EXPECT_EQ(ModeOf(tmp_.Join("dev-state")), 0700);
  EXPECT_EQ(ModeOf(tmp_.Join("dev-state/server-key.json")), 0600);

  AgentConfig config;
  config.api_url = server.fact("api_url");
  config.server_public_key_b64 = server.fact("public_key");
  config.allowed_packages = std::vector<std::string>{"vim"};
  // With dry run set, apt-get is never called, and the install's output describes the command
  // instead of running it.
  config.dry_run = true;
  WriteConfig(config);

  // First start: pending, the code is logged.
  ChildResult first = RunAgent({"-once"});
  EXPECT_EQ(first.exit_status, 0);
  auto logs = first.LogMessages();
  ASSERT_EQ(logs.size(), 1u) << first.err;
  std::smatch m;
  // The code is captured from the only log line. The pattern also requires an expiry ending in Z.
  ASSERT_TRUE(std::regex_match(
      logs[0], m, std::regex(R"(registration code: ([A-Z0-9]{4}-[A-Z0-9]{4}) \(expires .+Z\))")))
      << logs[0];
  const std::string code = m[1];

  auto claim = server.Admin("POST", "/admin/claim", R"({"code":")" + code + R"("})");
  ASSERT_TRUE(claim);
  ASSERT_EQ(claim->status, 200) << claim->body;
  std::string device_id;
  ASSERT_TRUE(
      json::Decode(claim->body, [&](json::ObjectReader& r) { r.Text("device_id", &device_id); }));
  // Each fragment continues an object whose device_id string was left open, so each one begins by
  // closing that string.
  for (const char* body :
       {R"(","action":"HEALTH_CHECK"})", R"(","action":"INSTALL_PACKAGE","package_name":"vim"})"}) {
    auto queued = server.Admin("POST", "/admin/commands", R"({"device_id":")" + device_id + body);
    ASSERT_TRUE(queued);
    ASSERT_EQ(queued->status, 200) << queued->body;
  }

  // Second start: activated, heartbeat, both commands run (the install as a dry run).
  ChildResult second = RunAgent({"-once"});
  EXPECT_EQ(second.exit_status, 0);
  ASSERT_EQ(second.LogMessages().size(), 1u) << second.err;
  EXPECT_THAT(second.LogMessages()[0], MatchesRegex("activated as Development / Local / .+"));
  EXPECT_THAT(Calls("apt-get"), ::testing::IsEmpty());

  auto listing = server.Admin("GET", "/admin/devices");
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->status, 200);
  struct Seen {
    std::string action, status, output;
  };
  struct Device {
    int64_t heartbeats = 0;
    std::string agent_version;
    std::vector<Seen> results;
  };
  std::vector<Device> devices;
  ASSERT_TRUE(json::Decode(listing->body, [&](json::ObjectReader& r) {
    // Only the fields checked below are decoded, and the results keep the order in which the
    // server lists them.
    r.ObjectList("devices", &devices, [](json::ObjectReader& d, Device& device) {
      d.Int("heartbeat_count", &device.heartbeats);
      d.Object("last_heartbeat", [&device](json::ObjectReader& h) {
        h.Text("agent_version", &device.agent_version);
      });
      d.ObjectList("results", &device.results, [](json::ObjectReader& res, Seen& seen) {
        res.Text("action", &seen.action);
        res.Text("status", &seen.status);
        res.Text("output", &seen.output);
      });
    });
  })) << listing->body;
  ASSERT_EQ(devices.size(), 1u) << listing->body;
  const std::vector<Seen>& results = devices[0].results;
  EXPECT_EQ(devices[0].heartbeats, 1);
  // The heartbeat's agent version must equal the one this test binary was built with.
  EXPECT_EQ(devices[0].agent_version, VELM_VERSION);
  ASSERT_EQ(results.size(), 2u) << listing->body;
  EXPECT_EQ(results[0].action, "HEALTH_CHECK");
  EXPECT_EQ(results[0].status, "success");
  EXPECT_EQ(results[0].output, "health check requested");
  EXPECT_EQ(results[1].status, "success");
  EXPECT_EQ(results[1].output, "DRY RUN: apt-get [install -y --no-install-recommends vim]");

  // A third start finds nothing queued: the commands left the queue with their results.
  ChildResult third = RunAgent({"-once"});
  EXPECT_EQ(third.exit_status, 0);
  EXPECT_EQ(third.err, "");
}

}  // namespace
}  // namespace velm::e2e
