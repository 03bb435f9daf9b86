// The optional trust settings: further signing keys for a rotation of the server's key, and pins
// of the management server's TLS key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/e2e/scenario.h"

namespace velm::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The pin of the public key in the PEM private key file `key_file`, as libcurl takes pins.
std::string pinOf(const std::string& key_file) {
  // The pipeline converts the key to its public half in DER, hashes it to raw SHA-256 bytes and
  // prints them as one Base64 line; the path is single-quoted for the shell.
  const std::string command = "openssl pkey -in '" + key_file +
                              "' -pubout -outform DER | openssl dgst -sha256 -binary | "
                              "openssl base64 -A";
  const ChildResult r = RunChild("/bin/sh", {"-c", command});
  const std::string& out = r.out;
  // A SHA-256 digest is 32 bytes, and Base64 of 32 bytes is 44 characters (11 groups of 4, the
  // last padded), so any other length means openssl failed; the pin is still returned so later
  // checks fail visibly too.
  EXPECT_EQ(out.size(), 44u) << "openssl gave " << out << r.err;
  return "sha256//" + out;
}

// Adds to AgentTest the helpers these tests need: a second server signing key, a command signature
// made with a chosen key, and an HTTPS API that answers the two calls of one cycle.
class TrustTest : public AgentTest {
 protected:
  // A second signing key, as the server has after a rotation.
  devserver::ServerKey OtherKey(const std::string& name) {
    // Each name gives its own key file in the test's temporary directory, so "old" and "unknown"
    // below are two different keys.
    auto key = devserver::LoadOrCreateServerKey(tmp_.Join(name));
    EXPECT_TRUE(key) << key.error().message();
    return *key;
  }
  crypto::SignedCommand SignedBy(const devserver::ServerKey& key, crypto::SignedCommand c) {
    // Only the signature is replaced, computed over the command's canonical form, so one command
    // can be made to look signed by any key.
    c.SignatureB64 = key.SignB64(crypto::Canonical(c));
    return c;
  }
  // An HTTPS management API with the shared test CA in the trust bundle.
  std::unique_ptr<testing::TestServer> StartHttpsApi() {
    InstallTrustBundle(testing::SharedTestCa().ca_file);
    auto server = testing::TestServer::StartHttps();
    server->OnScript("POST", "/api/v1/devices/heartbeat", {MakeReply(204)});
    server->OnScript("GET", "/api/v1/devices/commands", {MakeReply(200, R"({"commands":[]})")});
    return server;
  }
};

TEST_F(TrustTest, CommandSignedByAnAdditionalKeyRunsAndAnUnknownKeyIsRejected) {
  const devserver::ServerKey old_key = OtherKey("old");
  const devserver::ServerKey unknown = OtherKey("unknown");
  auto server = StartApi({SignedBy(signer(), Command("c-new", "HEALTH_CHECK")),
                          SignedBy(old_key, Command("c-old", "HEALTH_CHECK")),
                          SignedBy(unknown, Command("c-unknown", "HEALTH_CHECK"))});
  AgentConfig config = Enrolled(server->url());
  // The old key becomes the primary key, so commands from the current signer can only be accepted
  // through the additional list.
  config.server_public_key_b64 = old_key.PublicKeyB64();
  std::string url_safe = signer().PublicKeyB64();
  // Turns the standard Base64 alphabet into the URL-safe one: '+' becomes '-' and '/' becomes '_'.
  for (char& ch : url_safe) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
  // A key's Base64 may contain neither '+' nor '/', so forcing '_' at the start makes the standard
  // decoder fail at input byte 0, which is what the expected message names.
  url_safe[0] = '_';  // at least one character outside the standard alphabet
  // Entries are numbered from 1 in the messages: entry 1 cannot be decoded, entry 2 is the
  // signer's key and is taken, entry 3 repeats the primary key.
  config.additional_server_public_keys_b64 = {url_safe, signer().PublicKeyB64(),
                                              old_key.PublicKeyB64()};
  WriteConfig(config);

  ChildResult r = RunAgent({"-once"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  std::vector<std::string> lines = r.ErrLines();
  // One line for each refused entry (1 and 3); the usable entry 2 logs nothing.
  ASSERT_EQ(lines.size(), 2u) << r.err;
  EXPECT_THAT(lines[0], HasSubstr(" additional server key 1: decode public key: illegal base64 "
                                  "data at input byte 0"));
  EXPECT_THAT(lines[1], HasSubstr(" additional server key 3: same as the primary key"));
  auto results = Results(*server);
  // Results come in queue order: c-new is accepted through the additional key, c-old through the
  // primary key, and c-unknown matches neither.
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].body, ResultJson("success", "health check requested"));
  EXPECT_EQ(results[1].body, ResultJson("success", "health check requested"));
  EXPECT_EQ(results[2].body, ResultJson("rejected", "", "invalid command signature"));
  // The configuration is left as the administrator wrote it.
  EXPECT_EQ(ReadOptional(kConfigPath), ConfigText(config));
}

TEST_F(TrustTest, PinnedAgentTalksToItsServerAndRefusesAnotherKey) {
  auto server = StartHttpsApi();
  // The agent must accept this server through this pin, which is computed from the shared test
  // CA's key file.
  const std::string server_pin = pinOf(testing::SharedTestCa().key_file);
  AgentConfig config = Enrolled(server->url());
  // The first pin is well formed (43 'A's and '=' make 44 characters) but matches nothing, showing
  // that a single matching entry in the list is enough.
  config.api_tls_pins = {"sha256//" + std::string(43, 'A') + "=", server_pin};
  WriteConfig(config);
  ChildResult pinned = RunAgent({"-once"});
  EXPECT_EQ(pinned.exit_status, 0);
  EXPECT_EQ(pinned.err, "");
  EXPECT_THAT(Paths(*server),
              ElementsAre("POST /api/v1/devices/heartbeat", "GET /api/v1/devices/commands"));

  // The same server, trusted by the roots, but its key matches no pin: nothing is sent.
  auto other = StartHttpsApi();
  config = Enrolled(other->url());
  // Only the pin that matches nothing is left.
  config.api_tls_pins = {"sha256//" + std::string(43, 'A') + "="};
  WriteConfig(config);
  ChildResult refused = RunAgent({"-once"});
  // A failed exchange does not fail the run: the exit status stays 0 and each exchange logs one
  // stderr line, heartbeat first and then poll.
  EXPECT_EQ(refused.exit_status, 0);
  std::vector<std::string> lines = refused.ErrLines();
  ASSERT_EQ(lines.size(), 2u) << refused.err;
  EXPECT_THAT(lines[0], HasSubstr(" heartbeat: Post \"" + other->url()));
  EXPECT_THAT(lines[0], HasSubstr("pinned public key"));
  EXPECT_THAT(lines[1], HasSubstr(" poll: Get \"" + other->url()));
  EXPECT_THAT(lines[1], HasSubstr("pinned public key"));
  // The pin check refuses the connection before any HTTP request reaches the server.
  EXPECT_THAT(other->requests(), IsEmpty());
}

TEST_F(TrustTest, BadPinsStopTheServiceBeforeAnyExchange) {
  auto server = StartApi();
  auto https = StartHttpsApi();
  // Each case is a configuration the agent must refuse at start-up with exit status 1 and one
  // error line; error is the expected text, or nullptr when only the word "api" is checked.
  static const struct {
    const char* name;
    bool https;
    std::vector<std::string> pins;
    const char* error;
  } cases[] = {
      {"pins on plain http",
       false,
       {"sha256//" + std::string(43, 'A') + "="},
       "api_tls_pins need an https api_url"},
      {"empty entry", true, {""}, "api tls pin 1: want sha256//<Base64 of a SHA-256>, got \"\""},
      {"other digest",
       true,
       {"sha256//" + std::string(43, 'A') + "=", "sha1//AAAA"},
       "api tls pin 2: want sha256//<Base64 of a SHA-256>, got \"sha1//AAAA\""},
      {"two pins in one", true, {"sha256//" + std::string(43, 'A') + "=;sha256//x"}, nullptr},
  };
  for (const auto& c : cases) {
    AgentConfig config = Enrolled(c.https ? https->url() : server->url());
    config.api_tls_pins = c.pins;
    WriteConfig(config);
    ChildResult r = RunAgent({"-once"});
    EXPECT_EQ(r.exit_status, 1) << c.name;
    std::vector<std::string> lines = r.ErrLines();
    ASSERT_EQ(lines.size(), 1u) << c.name << ": " << r.err;
    // "two pins in one" fixes no wording, so only the common "api" check below applies to it.
    if (c.error != nullptr) {
      EXPECT_THAT(lines[0], HasSubstr(c.error)) << c.name;
    }
    EXPECT_THAT(lines[0], HasSubstr("api")) << c.name;
  }
  // No case got as far as a request, on either server.
  EXPECT_THAT(server->requests(), IsEmpty());
  EXPECT_THAT(https->requests(), IsEmpty());
}

}  // namespace
}  // namespace velm::e2e
