// Signed releases with the real agent: the built-in release address resolves, through a hosts
// file of the private world, to a loopback server with a certificate for the release host; apt-get
// is a fake that records its arguments.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <ctime>
#include <regex>

#include "internal/executor/env.h"
#include "internal/platform/codec.h"
#include "internal/platform/files.h"
#include "internal/testing/signing_key.h"
#include "tests/e2e/dev_server_process.h"
#include "tests/e2e/scenario.h"

namespace velm::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Holds the highest accepted release sequence; tests read it back as indented JSON such as
// {"sequence": 5}.
constexpr char kReleaseStatePath[] = "/var/lib/velm-corvane/release-state.json";
// The agent package's name carries the build architecture, while the desktop package is _all.
const std::string kArch(executor::kBuildArchitecture);
const std::string kDesktop = "velm-corvane-desktop_1.4.2_all.deb";
const std::string kAgent = "velm-health-agent_1.4.2_" + kArch + ".deb";
const std::string kDesktopBody = "desktop 1.4.2";
const std::string kAgentBody = "agent 1.4.2";

// Wall-clock seconds, the same clock as the manifests' expires_at.
int64_t inOneHour() { return static_cast<int64_t>(std::time(nullptr)) + 3600; }

// The manifest is assembled by hand so its exact bytes are known: signatures are made over this
// string, and each package name maps to the SHA-256 hex of the body that is served, e.g. kDesktop
// to the digest of "desktop 1.4.2".
std::string signedManifest(int64_t sequence, int64_t expires_at) {
  return "{\"version\":\"1.4.2\",\"sequence\":" + std::to_string(sequence) +
         ",\"expires_at\":" + std::to_string(expires_at) + ",\"sha256\":{\"" + kDesktop + "\":\"" +
         Sha256Hex(kDesktopBody) + "\",\"" + kAgent + "\":\"" + Sha256Hex(kAgentBody) + "\"}}";
}

class SignedReleaseTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    // If the base SetUp skipped, there is no world to install into, so nothing below may run.
    if (IsSkipped()) return;
    // Makes the agent accept the test CA's certificate for the release host.
    InstallTrustBundle(testing::SharedTestCa().ca_file);
    // The release host is this machine inside the private world only.
    const std::string hosts = tmp_.Join("hosts");
    testing::WriteTestFile(hosts, "127.0.0.1 localhost releases.corvane.org\n", 0644);
    // A bind mount needs an existing target, so an empty /etc/hosts is created when it is missing.
    if (!ReadOptional("/etc/hosts")) testing::WriteTestFile("/etc/hosts", "", 0644);
    // Mounted directly rather than through BindMount, so it is tracked by hosts_mounted_ and
    // undone in TearDown before the base mounts.
    ASSERT_EQ(::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
    hosts_mounted_ = true;
  }
  void TearDown() override {
    // Only unmounts what SetUp actually mounted; a skipped or failed SetUp leaves the flag false.
    if (hosts_mounted_) ::umount2("/etc/hosts", MNT_DETACH);
    AgentTest::TearDown();
  }

  // The release repository at https://releases.corvane.org/velm, with both packages of 1.4.2.
  std::unique_ptr<testing::TestServer> StartReleases() {
    // Port 443 lets the agent's built-in https release address reach this server without naming a
    // port.
    auto server = testing::TestServer::StartHttps(
        {.cert_file = testing::SharedTestCa().release_host_cert_file, .port = 443});
    server->OnScript("GET", "/velm/releases/1.4.2/" + kDesktop, {MakeReply(200, kDesktopBody)});
    server->OnScript("GET", "/velm/releases/1.4.2/" + kAgent, {MakeReply(200, kAgentBody)});
    return server;
  }

  // Paths only, without the method that Paths adds, since every request here is a GET.
  static std::vector<std::string> PathsOf(const testing::TestServer& server) {
    std::vector<std::string> paths;
    for (const auto& r : server.requests()) paths.push_back(r.path);
    return paths;
  }

  // Three keys from distinct seeds: release_key_ and next_key_ can be listed in a config, while
  // stranger_ is never listed.
  testing::SigningKey release_key_{11}, next_key_{12}, stranger_{13};
  bool hosts_mounted_ = false;
};

TEST_F(SignedReleaseTest, AcceptedThenTamperedUnknownExpiredAndOlderRefused) {
  const std::string good = signedManifest(5, inOneHour());
  std::string tampered = good;
  // Turns "1.4.2" into "7.4.2"; the second signature reply still signs good, so the bytes no
  // longer match their signature.
  tampered[tampered.find("1.4.2")] = '7';  // one byte: another version
  // Sequence 6 would be the newest, but it expired an hour ago.
  const std::string expired = signedManifest(6, std::time(nullptr) - 3600);
  // Sequence 4 is validly signed, but it is lower than the 5 the first command stores.
  const std::string older = signedManifest(4, inOneHour());
  auto releases = StartReleases();
  // One reply per command, in the order the commands run.
  releases->OnScript("GET", "/velm/latest.json",
                     {MakeReply(200, good), MakeReply(200, tampered), MakeReply(200, good),
                      MakeReply(200, expired), MakeReply(200, older), MakeReply(200, good)});
  // Entry i signs manifest i. The first ends in a line feed and is still accepted, the third is by
  // a key the config does not list, and the last signs good with next_key_.
  releases->OnScript(
      "GET", "/velm/latest.json.sig",
      {MakeReply(200, release_key_.SignB64(good) + "\n"),
       MakeReply(200, release_key_.SignB64(good)), MakeReply(200, stranger_.SignB64(good)),
       MakeReply(200, release_key_.SignB64(expired)), MakeReply(200, next_key_.SignB64(older)),
       MakeReply(200, next_key_.SignB64(good))});
  auto api = StartApi({Sign(Command("accepted", "REINSTALL_CORVANE")),
                       Sign(Command("tampered", "REINSTALL_CORVANE")),
                       Sign(Command("unknown-key", "REINSTALL_CORVANE")),
                       Sign(Command("expired", "REINSTALL_CORVANE")),
                       Sign(Command("older", "REINSTALL_CORVANE")),
                       Sign(Command("again", "REINSTALL_CORVANE"))});
  AgentConfig config = Enrolled(api->url());
  // An old and a new key side by side, as during a rotation; the broken entry is only logged.
  config.release_public_keys_b64 = {"not a key", release_key_.PublicKeyB64(),
                                    next_key_.PublicKeyB64()};
  WriteConfig(config);

  ChildResult r = RunAgent({"-once"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_THAT(r.LogMessages(),
              ElementsAre("release public key 1: decode public key: illegal base64 data at "
                          "input byte 3"));
  std::vector<PostedResult> results = Results(*api);
  ASSERT_EQ(results.size(), 6u);
  const std::string installed = "Reading package lists...\n";
  EXPECT_EQ(results[0].body, ResultJson("success", installed));
  EXPECT_EQ(results[1].body,
            ResultJson("failed", "", "release signature: not made by a listed release key"));
  EXPECT_EQ(results[2].body,
            ResultJson("failed", "", "release signature: not made by a listed release key"));
  EXPECT_EQ(results[3].body, ResultJson("failed", "", "release manifest expired"));
  // The expired sequence 6 was refused and did not advance the stored sequence, so 4 is compared
  // with 5.
  EXPECT_EQ(results[4].body, ResultJson("failed", "", "release sequence 4 is older than 5"));
  // The same sequence 5 is accepted again: only a lower sequence is refused.
  EXPECT_EQ(results[5].body, ResultJson("success", installed)) << "the same release again";

  // Packages were fetched for the two accepted manifests only.
  std::vector<std::string> want;
  // Six commands each fetch the manifest and its signature; only commands 0 and 5 go on to
  // download packages.
  for (int i = 0; i < 6; ++i) {
    want.push_back("/velm/latest.json");
    want.push_back("/velm/latest.json.sig");
    if (i == 0 || i == 5) {
      want.push_back("/velm/releases/1.4.2/" + kDesktop);
      want.push_back("/velm/releases/1.4.2/" + kAgent);
    }
  }
  EXPECT_EQ(PathsOf(*releases), want);
  // apt-get runs once per accepted release; the first call installs both packages from a
  // velm-corvane-update-N directory.
  std::vector<std::string> calls = Calls("apt-get");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      calls[0],
      std::regex(R"(\[install\] \[-y\] \[--no-install-recommends\] )"
                 R"(\[[^\]]*/velm-corvane-update-[0-9]+/velm-corvane-desktop_1\.4\.2_all\.deb\] )"
                 R"(\[[^\]]*/velm-health-agent_1\.4\.2_)" +
                 kArch + R"(\.deb\])")))
      << calls[0];
  // Stays at 5: the expired 6 was never stored, and the repeat at 5 leaves it unchanged.
  EXPECT_EQ(ReadOptional(kReleaseStatePath), "{\n  \"sequence\": 5\n}");
  EXPECT_EQ(ModeOf(kReleaseStatePath), 0600);
}

TEST_F(SignedReleaseTest, WithoutTheSettingNoSignatureIsFetched) {
  auto releases = StartReleases();
  // Unsigned, and keys only a signed manifest needs are ignored whatever they hold.
  releases->OnScript("GET", "/velm/latest.json",
                     {MakeReply(200,
                                "{\"sequence\":\"none\",\"expires_at\":1,\"version\":\"1.4.2\","
                                "\"sha256\":{\"" +
                                    kDesktop + "\":\"" + Sha256Hex(kDesktopBody) + "\",\"" +
                                    kAgent + "\":\"" + Sha256Hex(kAgentBody) + "\"}}")});
  auto api = StartApi({Sign(Command("reinstall", "REINSTALL_CORVANE"))});
  AgentConfig config = Enrolled(api->url());
  WriteConfig(config);

  ChildResult r = RunAgent({"-once"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(Results(*api).size(), 1u);
  EXPECT_EQ(Results(*api)[0].body, ResultJson("success", "Reading package lists...\n"));
  EXPECT_THAT(PathsOf(*releases),
              ElementsAre("/velm/latest.json", "/velm/releases/1.4.2/" + kDesktop,
                          "/velm/releases/1.4.2/" + kAgent));
  // -1 from ModeOf means no release state file was written.
  EXPECT_EQ(ModeOf(kReleaseStatePath), -1);
  // The agent left its configuration exactly as written.
  EXPECT_EQ(ReadOptional(kConfigPath), ConfigText(config));
}

TEST_F(SignedReleaseTest, DamagedStateIsRefusedAndTheAgentGoesOn) {
  auto releases = StartReleases();
  auto api = StartApi(
      {Sign(Command("reinstall", "REINSTALL_CORVANE")), Sign(Command("health", "HEALTH_CHECK"))});
  AgentConfig config = Enrolled(api->url());
  config.release_public_keys_b64 = {release_key_.PublicKeyB64()};
  WriteConfig(config);
  // Puts a directory at the file's path, so reading the release state fails with "is a directory".
  ASSERT_TRUE(MakeDirs(kReleaseStatePath, 0700));  // a directory where the file belongs

  ChildResult r = RunAgent({"-once"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  std::vector<PostedResult> results = Results(*api);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].body, ResultJson("failed", "",
                                        "release state: read " + std::string(kReleaseStatePath) +
                                            ": is a directory"));
  // The failed reinstall does not stop the agent: the next command still runs.
  EXPECT_EQ(results[1].body, ResultJson("success", "health check requested"));
  // The state is read before anything is fetched, so the release server gets no request.
  EXPECT_THAT(PathsOf(*releases), IsEmpty());
}

TEST_F(SignedReleaseTest, NoUsableKeyIsAConfigurationErrorAtStart) {
  auto api = StartApi();
  AgentConfig config = Enrolled(api->url());
  // The empty entry decodes to 0 bytes and 31 'k' bytes decode to 31, so both fail the 32-byte
  // check and no usable key is left.
  config.release_public_keys_b64 = {"", EncodeBase64(std::string(31, 'k'))};
  WriteConfig(config);

  ChildResult r = RunAgent({"-once"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_THAT(r.LogMessages(), ElementsAre("release public key 1: want 32 bytes, got 0",
                                           "release public key 2: want 32 bytes, got 31",
                                           "release_public_keys_b64 holds no usable key"));
  // The agent exits with status 1 before it ever contacts the API.
  EXPECT_THAT(Paths(*api), IsEmpty());
}

TEST_F(SignedReleaseTest, DevelopmentServerPublishesAndServesSignedReleases) {
  const std::string repo = tmp_.Join("repo");
  const std::string state = tmp_.Join("release-state");
  ASSERT_TRUE(MakeDirs(repo + "/releases/1.4.2", 0755));
  testing::WriteTestFile(repo + "/releases/1.4.2/" + kDesktop, kDesktopBody);
  testing::WriteTestFile(repo + "/releases/1.4.2/" + kAgent, kAgentBody);
  // The first publish creates the release key in the state directory with mode 0600 and sets
  // sequence 1.
  auto published = RunDevServerCommand(
      {"--state-dir", state, "--release-dir", repo, "--publish-release", "1.4.2"});
  EXPECT_EQ(published["sequence"], "1");
  EXPECT_EQ(ModeOf(state + "/release-key.json"), 0600);
  // Publishing the same version again raises the sequence to 2 and reports the release public key.
  published = RunDevServerCommand(
      {"--state-dir", state, "--release-dir", repo, "--publish-release", "1.4.2"});
  EXPECT_EQ(published["sequence"], "2");
  const std::string release_key = published["release_public_key"];
  ASSERT_FALSE(release_key.empty());

  // The development server takes over port 443 with the release host's certificate and serves the
  // repository it just published.
  DevServerProcess releases({"--listen", "127.0.0.1:443", "--state-dir", state, "--release-dir",
                             repo, "--tls-cert", testing::SharedTestCa().release_host_cert_file,
                             "--tls-key", testing::SharedTestCa().key_file});
  auto api = StartApi({Sign(Command("reinstall", "REINSTALL_CORVANE"))});
  AgentConfig config = Enrolled(api->url());
  config.release_public_keys_b64 = {release_key};
  WriteConfig(config);

  ChildResult r = RunAgent({"-once"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  ASSERT_EQ(Results(*api).size(), 1u);
  EXPECT_EQ(Results(*api)[0].body, ResultJson("success", "Reading package lists...\n"));
  // The agent stored the sequence of the second publish.
  EXPECT_EQ(ReadOptional(kReleaseStatePath), "{\n  \"sequence\": 2\n}");
}

}  // namespace
}  // namespace velm::e2e
