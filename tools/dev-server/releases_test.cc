/*
 * Tests the release key and release publishing. PublishReleaseTest builds a fresh key in one
 * temporary directory and a repository in another, with two package files under releases/1.4.2.
 * The tests check the exact manifest bytes, the signature, file modes, the sequence rising between
 * publishes, the refusals, and that DevServer serves the repository under /velm.
 */
#include "tools/dev-server/releases.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <thread>

#include "internal/crypto/signature.h"
#include "internal/platform/codec.h"
#include "internal/platform/files.h"
#include "internal/platform/text.h"
#include "internal/testing/temp_dir.h"
#include "tools/dev-server/dev_server.h"

namespace velm::devserver {
namespace {

using velm::testing::ModeOf;
using velm::testing::ReadTestFile;
using velm::testing::ScopedTempDir;
using velm::testing::WriteTestFile;

// A fixed Unix time, so expected expiries are plain sums such as kNow + 3600.
constexpr int64_t kNow = 1800000000;

TEST(ReleaseKeyTest, KeptApartFromTheSigningKeyWithTheSameChecks) {
  ScopedTempDir tmp;
  auto release = LoadOrCreateReleaseKey(tmp.path());
  ASSERT_TRUE(release) << release.error().message();
  auto signing = LoadOrCreateServerKey(tmp.path());
  ASSERT_TRUE(signing) << signing.error().message();
  // The release key and the signing key live in the same state directory but must differ.
  EXPECT_NE(release->public_key, signing->public_key);
  EXPECT_EQ(ModeOf(tmp.Join("release-key.json")), 0600);
  // Loading again returns the stored key instead of creating a new one.
  EXPECT_EQ(LoadOrCreateReleaseKey(tmp.path())->secret_key, release->secret_key);

  // Any group or other permission bit makes loading fail with the message below.
  ASSERT_EQ(chmod(tmp.Join("release-key.json").c_str(), 0640), 0);
  auto readable = LoadOrCreateReleaseKey(tmp.path());
  ASSERT_FALSE(readable);
  EXPECT_EQ(readable.error().message(),
            tmp.Join("release-key.json") + ": key file must not be accessible by group or others");
}

class PublishReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = LoadOrCreateReleaseKey(state_.Join("state"));
    ASSERT_TRUE(key) << key.error().message();
    key_ = *key;
    // MakeDirs is expected to create the parents, releases/ included.
    ASSERT_TRUE(MakeDirs(repo_.Join("releases/1.4.2"), 0755));
    WriteTestFile(repo_.Join("releases/1.4.2/velm-corvane-desktop_1.4.2_all.deb"), "desktop");
    WriteTestFile(repo_.Join("releases/1.4.2/velm-health-agent_1.4.2_amd64.deb"), "agent");
  }

  ScopedTempDir state_, repo_;
  ServerKey key_;
};

TEST_F(PublishReleaseTest, WritesASignedManifestWithTheNextSequence) {
  auto first = PublishRelease(repo_.path(), "1.4.2", key_, kNow, 3600);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->sequence, 1);
  EXPECT_EQ(first->expires_at, kNow + 3600);
  const std::string manifest = ReadTestFile(repo_.Join("latest.json"));
  // The exact bytes: two-space indentation, file names in sorted order, and no line feed after the
  // closing brace.
  EXPECT_EQ(manifest,
            "{\n"
            "  \"version\": \"1.4.2\",\n"
            "  \"sequence\": 1,\n"
            "  \"expires_at\": 1800003600,\n"
            "  \"sha256\": {\n"
            "    \"velm-corvane-desktop_1.4.2_all.deb\": \"" +
                Sha256Hex("desktop") +
                "\",\n"
                "    \"velm-health-agent_1.4.2_amd64.deb\": \"" +
                Sha256Hex("agent") +
                "\"\n"
                "  }\n"
                "}");
  const std::string signature = ReadTestFile(repo_.Join("latest.json.sig"));
  EXPECT_TRUE(signature.ends_with("\n"));
  // The signature file's line feed is trimmed before verification, because the signature covers
  // the manifest alone.
  EXPECT_TRUE(crypto::VerifyMessage(key_.PublicKeyB64(), manifest, TrimWhiteSpace(signature)));
  EXPECT_EQ(ModeOf(repo_.Join("latest.json")), 0644);
  EXPECT_EQ(ModeOf(repo_.Join("latest.json.sig")), 0644);

  auto second = PublishRelease(repo_.path(), "1.4.2", key_, kNow + 10, 60);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->sequence, 2);
  // Second publish at kNow + 10 with a TTL of 60: expires at kNow + 70, and the sequence goes from
  // 1 to 2.
  EXPECT_EQ(second->expires_at, kNow + 70);
}

TEST_F(PublishReleaseTest, RefusesWhatCannotBePublished) {
  // An empty release directory, for the "no files" case.
  ASSERT_TRUE(MakeDirs(repo_.Join("releases/2.0"), 0755));
  static const struct {
    const char* name;
    const char* version;
    // A latest.json written by one case stays for the cases after it, so the order of cases
    // matters.
    const char* latest;  // latest.json before, nullptr: none
    std::string want;    // REPO stands for the repository
  } cases[] = {
      {.name = "path in version",
       .version = "../x",
       .latest = nullptr,
       .want = "invalid release version \"../x\""},
      {.name = "no such release",
       .version = "9.9",
       .latest = nullptr,
       .want = "open REPO/releases/9.9: no such file or directory"},
      {.name = "no files",
       .version = "2.0",
       .latest = nullptr,
       .want = "no release files in REPO/releases/2.0"},
      {.name = "damaged latest",
       .version = "1.4.2",
       .latest = "{\"sequence\": \"x\"}",
       .want = "REPO/latest.json: json: "},
      {.name = "negative sequence",
       .version = "1.4.2",
       .latest = "{\"sequence\": -1}",
       .want = "REPO/latest.json: negative sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.latest != nullptr) WriteTestFile(repo_.Join("latest.json"), c.latest);
    auto published = PublishRelease(repo_.path(), c.version, key_, kNow, 60);
    ASSERT_FALSE(published);
    std::string want = c.want;
    // Replaces only the first REPO, which is enough because each want holds at most one.
    if (auto at = want.find("REPO"); at != std::string::npos) want.replace(at, 4, repo_.path());
    EXPECT_TRUE(published.error().message().starts_with(want)) << published.error().message();
    if (c.latest != nullptr) {
      // A refused publish must not rewrite latest.json.
      EXPECT_EQ(ReadTestFile(repo_.Join("latest.json")), c.latest) << "left as it was";
    }
  }
}

TEST_F(PublishReleaseTest, ServedUnderTheReleasePath) {
  ASSERT_TRUE(PublishRelease(repo_.path(), "1.4.2", key_, kNow, 60));
  auto signing = LoadOrCreateServerKey(state_.Join("state"));
  ASSERT_TRUE(signing);
  // Port 0 lets the system pick a free port, which port() then reports.
  auto server = DevServer::Bind({.host = "127.0.0.1",
                                 .port = 0,
                                 .settings = {},
                                 .state_dir = state_.Join("state"),
                                 .release_dir = repo_.path()},
                                *signing, "token");
  ASSERT_TRUE(server) << server.error().message();
  std::thread serving([&] { (*server)->Serve(); });
  httplib::Client client("127.0.0.1", (*server)->port());
  auto manifest = client.Get("/velm/latest.json");
  auto package = client.Get("/velm/releases/1.4.2/velm-health-agent_1.4.2_amd64.deb");
  // A path climbing out of the repository must not be served.
  auto outside = client.Get("/velm/../latest.json");
  (*server)->Stop();
  serving.join();
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->status, 200);
  EXPECT_EQ(manifest->body, ReadTestFile(repo_.Join("latest.json")));
  ASSERT_TRUE(package);
  EXPECT_EQ(package->body, "agent");
  ASSERT_TRUE(outside);
  EXPECT_NE(outside->status, 200);

  // Bind must refuse a release directory that does not exist, rather than serve nothing from it.
  auto missing = DevServer::Bind(
      {.host = "127.0.0.1", .port = 0, .settings = {}, .release_dir = repo_.Join("missing")},
      *signing, "token");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "release directory " + repo_.Join("missing") + ": not a directory");
}

}  // namespace
}  // namespace velm::devserver
