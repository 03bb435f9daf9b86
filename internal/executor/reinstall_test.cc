/*
 * Tests the action that downloads the latest release manifest, checks each package's SHA-256
 * digest, and installs both packages with one apt-get run from a private working directory.
 * UpdateCorvaneTest starts an HTTPS test server, swaps apt-get for a fake shell script, and roots
 * the executor environment in a temporary directory. Each test scripts the server's replies and
 * calls updateCorvane. It then checks the output, the error text, the server's request log, the
 * fake's recorded calls and whatever files remain. DownloadVerifiedTest calls downloadVerified
 * directly against a raw plain-HTTP server to test the read limit, the digest check and
 * partial-file handling. SignedReleaseTest adds release keys, a state file and a fixed clock to
 * test signatures, expiry and the release sequence.
 */
#include "internal/executor/reinstall.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/executor/executor.h"
#include "internal/platform/codec.h"
#include "internal/platform/files.h"
#include "internal/testing/fake_programs.h"
#include "internal/testing/scoped_env.h"
#include "internal/testing/signing_key.h"
#include "internal/testing/temp_dir.h"
#include "internal/testserver/test_server.h"

namespace velm::executor {
namespace {

using namespace std::string_literals;
using velm::testing::ListDir;
using velm::testing::RawServer;
using velm::testing::ReadTestFile;
using velm::testing::Reply;
using velm::testing::ScopedTempDir;
using velm::testing::SharedTestCa;
using velm::testing::TestServer;
using velm::testing::WriteTestFile;

// File names of the amd64 release. The desktop package is "_all", and the agent's name carries the
// architecture, as the arm64 case below shows.
const std::string kDesktop = "velm-corvane-desktop_1.4.2_all.deb";
const std::string kAgent = "velm-health-agent_1.4.2_amd64.deb";
// Single-line bodies, so the fake apt-get's `read -r` takes each whole body and echoes it back in
// the action's output.
const std::string kDesktopBody = "desktop package 1.4.2";
const std::string kAgentBody = "agent package 1.4.2";

// Splices `sha256_members` and `version` in verbatim with no escaping. Cases can therefore build
// malformed JSON, or put escapes such as \n that the decoder turns into a real line feed.
std::string manifest(const std::string& version, const std::string& sha256_members) {
  return "{\"version\":\"" + version + "\",\"sha256\":{" + sha256_members + "}}";
}

// Returns one "file":"digest" pair; callers join several with commas before passing them to
// manifest().
std::string member(const std::string& file, const std::string& digest) {
  return "\"" + file + "\":\"" + digest + "\"";
}

// The valid manifest for 1.4.2: both amd64 file names, each with the lower-case hex digest of its
// served body.
const std::string kGoodManifest =
    manifest("1.4.2", member(kDesktop, Sha256Hex(kDesktopBody)) + "," +
                          member(kAgent, Sha256Hex(kAgentBody)));

// Shared setup for the unsigned update path. Every test leaves env_ pointing at this server, this
// CA and temp_ as the root for working directories.
class UpdateCorvaneTest : public ::testing::Test {
 protected:
  // The CA is made with outside programs: before any fixture narrows PATH to the fakes.
  static void SetUpTestSuite() { SharedTestCa(); }

  // Runs before each test, so every test starts with a fresh server, fresh fakes and an empty
  // temp_.
  void SetUp() override {
    fakes_.Expose("/usr/bin/stat");
    // Shows what apt-get was given: the working directory's mode and both packages' content.
    fakes_.Add("apt-get",
               "stat -c 'dir %a' \"${4%/*}\"; read -r a < \"$4\"; read -r b < \"$5\"; "
               "printf '%s|%s\\n' \"$a\" \"$b\"");
    // The client trusts this server only through ca_file, so the CA and the server URL must belong
    // together.
    server_ = TestServer::StartHttps();
    env_.release_base_url = server_->url() + "/velm";
    env_.ca_file = SharedTestCa().ca_file;
    // Working directories are created under temp_. A test can then prove cleanup by finding temp_
    // empty afterwards.
    env_.temp_root = temp_.path();
    // Default architecture; it selects kAgent as the agent file name.
    env_.architecture = "amd64";
  }

  // Serves the release repository: the manifest and both package files of 1.4.2.
  void serveRelease(const std::string& manifest_body, int manifest_status = 200) {
    // Only the manifest's status can vary. The package files are always served with 200 under the
    // 1.4.2 path, whatever version the manifest names.
    server_->OnScript("GET", "/velm/latest.json",
                      {Reply{.status = manifest_status, .body = manifest_body}});
    server_->OnScript("GET", "/velm/releases/1.4.2/" + kDesktop, {Reply{.body = kDesktopBody}});
    server_->OnScript("GET", "/velm/releases/1.4.2/" + kAgent, {Reply{.body = kAgentBody}});
  }

  // Returns every request the server has seen since it started, in arrival order. Loops slice off
  // earlier cases by the request count taken before each case.
  std::vector<std::string> requestedPaths() const {
    std::vector<std::string> paths;
    for (const auto& r : server_->requests()) paths.push_back(r.path);
    return paths;
  }

  // Root of the action's working directories; it must be empty again after every run.
  ScopedTempDir temp_;
  // Records each call to a fake program; Calls("apt-get") returns one argument vector per run.
  testing::FakePrograms fakes_;
  std::unique_ptr<TestServer> server_;
  // Environment passed to updateCorvane; tests change fields on it or on copies of it.
  ExecutorEnv env_;
};

// Runs one full install per architecture and checks that the agent file name follows
// env_.architecture.
TEST_F(UpdateCorvaneTest, InstallsBothVerifiedPackagesInOneRun) {
  static const struct {
    const char* arch;
    std::string agent_file;
  } cases[] = {{"amd64", kAgent}, {"arm64", "velm-health-agent_1.4.2_arm64.deb"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arch);
    env_.architecture = c.arch;
    serveRelease(manifest("1.4.2", member(kDesktop, Sha256Hex(kDesktopBody)) + "," +
                                       member(c.agent_file, Sha256Hex(kAgentBody))));
    // serveRelease serves only the amd64 agent name, so the arm64 file name needs its own reply.
    server_->OnScript("GET", "/velm/releases/1.4.2/" + c.agent_file, {Reply{.body = kAgentBody}});
    // Later checks look only at requests made after this count, because the loop reuses one
    // server.
    size_t before = server_->requests().size();

    ActionOutcome out = updateCorvane(env_);
    ASSERT_FALSE(out.error) << out.error->message();
    // "dir 700" shows the working directory was created with mode 0700 before apt-get ran. The two
    // bodies show both packages were fully written, in desktop-then-agent order.
    EXPECT_EQ(out.output, "dir 700\n" + kDesktopBody + "|" + kAgentBody + "\n");
    auto calls = fakes_.Calls("apt-get");
    ASSERT_FALSE(calls.empty());
    const auto& args = calls.back();
    // Five arguments: the three fixed options and the two package paths, with no lock option while
    // apt_lock_timeout_seconds is unset.
    ASSERT_EQ(args.size(), 5u);
    EXPECT_EQ(std::vector(args.begin(), args.begin() + 3),
              (std::vector<std::string>{"install", "-y", "--no-install-recommends"}));
    // Cuts the first package path at its last slash, so "/tmp/x/velm-corvane-update-abc/pkg.deb"
    // gives "/tmp/x/velm-corvane-update-abc".
    std::string work_dir = args[3].substr(0, args[3].rfind('/'));
    EXPECT_TRUE(work_dir.starts_with(temp_.path() + "/velm-corvane-update-")) << work_dir;
    EXPECT_EQ(args[3], work_dir + "/" + kDesktop);
    EXPECT_EQ(args[4], work_dir + "/" + c.agent_file);
    // The action removes its working directory after a successful install.
    EXPECT_TRUE(ListDir(temp_.path()).empty()) << "the working directory is removed";

    auto paths = requestedPaths();
    // Without release keys, no signature is requested: the manifest comes first, then the desktop
    // package, then the agent.
    EXPECT_EQ(std::vector(paths.begin() + before, paths.end()),
              (std::vector<std::string>{"/velm/latest.json", "/velm/releases/1.4.2/" + kDesktop,
                                        "/velm/releases/1.4.2/" + c.agent_file}));
  }
}

// With a lock timeout set, "-o DPkg::Lock::Timeout=<seconds>" comes before "install". That is 2 +
// 3 + 2 = 7 arguments.
TEST_F(UpdateCorvaneTest, LockTimeoutComesFirst) {
  env_.apt_lock_timeout_seconds = 120;
  serveRelease(manifest("1.4.2", member(kDesktop, Sha256Hex(kDesktopBody)) + "," +
                                     member(kAgent, Sha256Hex(kAgentBody))));
  server_->OnScript("GET", "/velm/releases/1.4.2/" + kAgent, {Reply{.body = kAgentBody}});
  ActionOutcome out = updateCorvane(env_);
  ASSERT_FALSE(out.error) << out.error->message();
  auto calls = fakes_.Calls("apt-get");
  ASSERT_FALSE(calls.empty());
  const auto& args = calls.back();
  ASSERT_EQ(args.size(), 7u);
  EXPECT_EQ(std::vector(args.begin(), args.begin() + 5),
            (std::vector<std::string>{"-o", "DPkg::Lock::Timeout=120", "install", "-y",
                                      "--no-install-recommends"}));
}

// Manifests that are odd but still accepted: anything after the first JSON value is ignored, key
// names match regardless of case, and unknown keys are skipped.
TEST_F(UpdateCorvaneTest, ManifestQuirksThatStillWork) {
  // 200,000 spaces followed by 3,000,000 'x' bytes, all placed after an otherwise valid manifest.
  const std::string tail(200000, ' ');
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"trailing data ignored", kGoodManifest + " {not json at all"},
      {"megabytes after the value", kGoodManifest + tail + std::string(3'000'000, 'x')},
      {"keys in other case", "{\"VERSION\":\"1.4.2\",\"Sha256\":{" +
                                 member(kDesktop, Sha256Hex(kDesktopBody)) + "," +
                                 member(kAgent, Sha256Hex(kAgentBody)) + "}}"},
      {"unknown keys", "{\"channel\":[1,2],\"version\":\"1.4.2\",\"sha256\":{" +
                           member(kDesktop, Sha256Hex(kDesktopBody)) + "," +
                           member(kAgent, Sha256Hex(kAgentBody)) + "}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serveRelease(c.body);
    ActionOutcome out = updateCorvane(env_);
    EXPECT_FALSE(out.error) << out.error->message();
  }
}

// Every failure must give empty output and an error, must not call apt-get, and must leave temp_
// empty. Only the listed package paths may be fetched.
TEST_F(UpdateCorvaneTest, FailuresInstallNothingAndLeaveNothing) {
  const std::string good_desktop = member(kDesktop, Sha256Hex(kDesktopBody));
  const std::string good_agent = member(kAgent, Sha256Hex(kAgentBody));
  const std::string manifest_url = server_->url() + "/velm/latest.json";
  const std::string desktop_path = "/velm/releases/1.4.2/" + kDesktop;
  const std::string agent_path = "/velm/releases/1.4.2/" + kAgent;
  const struct {
    const char* name;
    std::string manifest_body;
    int manifest_status;
    std::string want_error;  // ending in "*": a prefix
    // Package paths requested after the manifest, in order. The cases show that each digest is
    // checked just before its own file is fetched, and that a fetch failure stops the run.
    std::vector<std::string> want_files_fetched = {};
    // When set, replaces the agent package's reply after serveRelease has scripted the normal one.
    std::optional<Reply> agent_reply = std::nullopt;
  } cases[] = {
      {"manifest not found", "", 404, "download release manifest: HTTP 404"},
      {"manifest server error", kGoodManifest, 500, "download release manifest: HTTP 500"},
      {"manifest empty", "", 200, "decode release manifest: unexpected end of JSON input"},
      {"manifest cut short", kGoodManifest.substr(0, 40), 200,
       "decode release manifest: unexpected end of JSON input"},
      {"manifest longer than the read limit",
       "{\"pad\":\"" + std::string(kManifestReadLimit, 'p') + "\"," + kGoodManifest.substr(1), 200,
       "decode release manifest: unexpected end of JSON input"},
      {"manifest not an object", "[\"1.4.2\"]", 200, "decode release manifest: *"},
      {"version a number", "{\"version\":142}", 200, "decode release manifest: *"},
      {"digest a number", "{\"version\":\"1.4.2\",\"sha256\":{\"" + kDesktop + "\":7}}", 200,
       "decode release manifest: *"},
      {"version missing", "{\"sha256\":{" + good_desktop + "," + good_agent + "}}", 200,
       "invalid release version"},
      {"version with slash", manifest("1.4/2", good_desktop), 200, "invalid release version"},
      {"version climbing up", manifest("../../etc", good_desktop), 200, "invalid release version"},
      {"version with space", manifest("1.4 2", good_desktop), 200, "invalid release version"},
      {"version like an option", manifest("-oDebug=1", good_desktop), 200,
       "invalid release version"},
      {"version with line feed", manifest("1.4.2\\n", good_desktop), 200,
       "invalid release version"},
      {"version too long", manifest(std::string(102, '1'), good_desktop), 200,
       "invalid release version"},
      {"no digests", "{\"version\":\"1.4.2\"}", 200, "missing checksum for " + kDesktop},
      {"empty desktop digest", manifest("1.4.2", member(kDesktop, "") + "," + good_agent), 200,
       "missing checksum for " + kDesktop},
      {"upper-case agent digest",
       manifest("1.4.2",
                good_desktop + "," + member(kAgent, "ABCDEF" + Sha256Hex(kAgentBody).substr(6))),
       200,
       "missing checksum for " + kAgent,
       {desktop_path}},
      {"desktop digest mismatch",
       manifest("1.4.2", member(kDesktop, Sha256Hex("other")) + "," + good_agent),
       200,
       "download " + kDesktop + ": SHA-256 mismatch",
       {desktop_path}},
      {"agent package not found",
       kGoodManifest,
       200,
       "download " + kAgent + ": HTTP 404",
       {desktop_path, agent_path},
       Reply{.status = 404, .body = "gone"}},
      {"agent package redirected to http",
       kGoodManifest,
       200,
       "download " + kAgent + ": Get \"*",
       {desktop_path, agent_path},
       Reply{.status = 302, .redirect_to = "http://127.0.0.1:1/agent.deb"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serveRelease(c.manifest_body, c.manifest_status);
    if (c.agent_reply) server_->OnScript("GET", agent_path, {*c.agent_reply});
    size_t before = server_->requests().size();

    ActionOutcome out = updateCorvane(env_);
    EXPECT_EQ(out.output, "");
    ASSERT_TRUE(out.error);
    // A trailing '*' means prefix match. Such errors wrap a lower-level failure, so a cause must
    // be attached.
    if (c.want_error.ends_with('*')) {
      EXPECT_TRUE(out.error->message().starts_with(c.want_error.substr(0, c.want_error.size() - 1)))
          << out.error->message();
      EXPECT_NE(out.error->cause(), nullptr);
    } else {
      EXPECT_EQ(out.error->message(), c.want_error);
    }
    std::vector<std::string> fetched;
    auto requests = server_->requests();
    // Skips the manifest request so that only package downloads are compared with
    // want_files_fetched.
    for (size_t i = before; i < requests.size(); ++i) {
      if (requests[i].path != "/velm/latest.json") fetched.push_back(requests[i].path);
    }
    EXPECT_EQ(fetched, c.want_files_fetched);
    EXPECT_TRUE(fakes_.Calls("apt-get").empty());
    EXPECT_TRUE(ListDir(temp_.path()).empty());
  }
}

// Failures that come from the environment rather than the release contents. Each one uses a copy
// of env_, so the fixture's settings stay unchanged for the next block.
TEST_F(UpdateCorvaneTest, EnvironmentFailures) {
  serveRelease(kGoodManifest);
  {
    ExecutorEnv env = env_;
    // An unsupported architecture is refused with its name quoted.
    env.architecture = "386";
    ActionOutcome out = updateCorvane(env);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->message(), "unsupported architecture \"386\"");
  }
  {
    ExecutorEnv env = env_;
    // The root does not exist, so creating the working directory fails. The error names the full
    // path, which starts with the "velm-corvane-update-" prefix.
    env.temp_root = temp_.path() + "/missing";
    ActionOutcome out = updateCorvane(env);
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(
        out.error->message().starts_with("mkdir " + env.temp_root + "/velm-corvane-update-"))
        << out.error->message();
  }
  {
    ExecutorEnv env = env_;
    // Nothing listens on port 1, so the transport error is wrapped as "Get \"<url>\": ..." under
    // the manifest step.
    env.release_base_url = "https://127.0.0.1:1/velm";
    ActionOutcome out = updateCorvane(env);
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(out.error->message().starts_with(
        "download release manifest: Get \"https://127.0.0.1:1/velm/latest.json\": "))
        << out.error->message();
  }
  // Only the manifest was ever asked for; nothing was installed or left behind.
  EXPECT_EQ(server_->requests_to("/velm/releases/1.4.2/" + kDesktop).size(), 0u);
  EXPECT_TRUE(fakes_.Calls("apt-get").empty());
  EXPECT_TRUE(ListDir(temp_.path()).empty());
}

// With temp_root empty, the root comes from TMPDIR. Pointing TMPDIR at a missing directory makes
// mkdir fail, and the error's path shows which root was used.
TEST_F(UpdateCorvaneTest, TempRootFromTheEnvironment) {
  serveRelease(kGoodManifest);
  ActionOutcome out;
  {
    velm::testing::ScopedEnv tmpdir("TMPDIR", temp_.path() + "/from-env");
    env_.temp_root.clear();
    out = updateCorvane(env_);
  }
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->message().starts_with("mkdir " + temp_.path() + "/from-env/"))
      << out.error->message();
}

// A second set of fakes whose apt-get prints a dpkg error line and exits with status 100. The
// action must return that text as output, report "exit status 100", and still remove its working
// directory.
TEST_F(UpdateCorvaneTest, AptGetFailureReturnsItsOutput) {
  testing::FakePrograms failing;
  failing.Add("apt-get",
              "printf 'E: Sub-process /usr/bin/dpkg returned an error code (1)\\n'; exit 100");
  serveRelease(kGoodManifest);
  ActionOutcome out = updateCorvane(env_);
  EXPECT_EQ(out.output, "E: Sub-process /usr/bin/dpkg returned an error code (1)\n");
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "exit status 100");
  EXPECT_TRUE(ListDir(temp_.path()).empty());
}

// With its last argument true, Run returns a description without sending any request. The same
// call with false performs the install and runs apt-get exactly once.
TEST_F(UpdateCorvaneTest, DryRunFetchesNothing) {
  serveRelease(kGoodManifest);
  ActionOutcome out = executor::Run(env_, "REINSTALL_CORVANE", "", "", std::nullopt, true);
  EXPECT_EQ(out.output,
            "DRY RUN: download checksum-verified latest Corvane packages and install them");
  EXPECT_FALSE(out.error);
  EXPECT_TRUE(server_->requests().empty());
  out = executor::Run(env_, "REINSTALL_CORVANE", "", "", std::nullopt, false);
  EXPECT_FALSE(out.error) << out.error->message();
  EXPECT_EQ(fakes_.Calls("apt-get").size(), 1u);
}

// One file at a time, over plain HTTP from a raw server, with a small read limit.
class DownloadVerifiedTest : public ::testing::Test {
 protected:
  // kClose closes the connection after the reply. kHold keeps it open. kStall also keeps it open,
  // but with a 200 ms client timeout, so a waiting read fails quickly.
  enum Ending { kClose, kHold, kStall };

  // Starts a one-reply raw server, then downloads its /f.deb into `target`, reading at most
  // `limit` bytes.
  Status download(const std::string& reply, Ending ending, const std::string& target,
                  const std::string& digest, uint64_t limit) {
    auto server = RawServer::Start({.steps = {{.bytes = reply}}, .hold_open = ending != kClose});
    HttpClient client({.timeout = std::chrono::milliseconds(ending == kStall ? 200 : 10000)});
    return downloadVerified(client, server->url() + "/f.deb", target, digest, limit);
  }

  // Builds a raw 200 reply whose Content-Length matches the body exactly.
  static std::string ok(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  // A reply declaring one byte more than it sends.
  static std::string cutShort(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size() + 1) + "\r\n\r\n" +
           body;
  }

  ScopedTempDir dir_;
};

TEST_F(DownloadVerifiedTest, KeepsOnlyAMatchingFile) {
  const std::string body = "0123456789abcdef";
  // Gzip of 50,000,000 'z' bytes. Decoded, it runs far past any limit here, so the case shows the
  // limit counts decoded bytes.
  const std::string bomb = testing::GzipRepeated('z', 50'000'000);
  const struct {
    const char* name;
    std::string reply;
    Ending ending;
    std::string digest;
    uint64_t limit;
    const char* want_error;  // nullptr: the target holds `want_body`; ending in "*": a prefix
    std::string want_body = {};
  } cases[] = {
      {"match", ok(body), kClose, Sha256Hex(body), 1000, nullptr, body},
      {"exactly at the limit", ok(body), kClose, Sha256Hex(body), body.size(), nullptr, body},
      // A longer declared length and a connection held open: a reader that went on past the
      // limit would wait for the time-out and fail.
      {"cut at the limit", cutShort(body + "+"), kHold, Sha256Hex(body), body.size(), nullptr,
       body},
      {"cut at the limit spoils the digest", cutShort(body + "+"), kHold, Sha256Hex(body + "+"),
       body.size(), "SHA-256 mismatch"},
      {"gzip bomb stops at the limit",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
           std::to_string(bomb.size() + 1) + "\r\n\r\n" + bomb,
       kHold, Sha256Hex(std::string(1000, 'z')), 1000, nullptr, std::string(1000, 'z')},
      {"mismatch", ok(body), kClose, Sha256Hex("other"), 1000, "SHA-256 mismatch"},
      {"upper-case digest never matches", ok(body), kClose,
       [&] {
         // Upper-cases the correct digest. The comparison is exact against lower-case hex, so this
         // case must fail.
         std::string d = Sha256Hex(body);
         std::transform(d.begin(), d.end(), d.begin(), ::toupper);
         return d;
       }(),
       1000, "SHA-256 mismatch"},
      {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", kClose, Sha256Hex(""),
       1000, "HTTP 404"},
      {"server error", "HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n", kClose, Sha256Hex(""),
       1000, "HTTP 503"},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", kClose,
       Sha256Hex("short"), 1000, "Get \"*"},
      {"body stalls", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", kStall,
       Sha256Hex("short"), 1000, "Get \"*"},
      {"no answer", "", kStall, Sha256Hex(""), 1000, "Get \"*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = dir_.Join("f.deb");
    // A partial file of an earlier run is truncated, not appended to.
    if (c.want_error == nullptr) WriteTestFile(target + ".part", std::string(5000, '#'), 0644);
    Status got = download(c.reply, c.ending, target, c.digest, c.limit);
    if (c.want_error == nullptr) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(ReadTestFile(target), c.want_body);
      // After success, the directory holds only the final file; the ".part" name has been renamed
      // away.
      EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"f.deb"});
      // Empties the directory so that the next case's listing starts clean.
      std::filesystem::remove(target);
      continue;
    }
    ASSERT_FALSE(got);
    std::string want = c.want_error;
    if (want.ends_with('*')) {
      EXPECT_TRUE(got.error().message().starts_with(want.substr(0, want.size() - 1)))
          << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), want);
    }
    // A failed download removes its partial file and never creates the target.
    EXPECT_TRUE(ListDir(dir_.path()).empty());
  }
}

TEST_F(DownloadVerifiedTest, FileSystemFailures) {
  const std::string body = "package bytes";
  // The partial file cannot be opened: its directory is missing.
  Status got = download(ok(body), kClose, dir_.Join("missing/f.deb"), Sha256Hex(body), 1000);
  ASSERT_FALSE(got);
  // The partial file is the target path plus ".part", and the error names that path.
  EXPECT_EQ(got.error().message(),
            "open " + dir_.Join("missing/f.deb.part") + ": no such file or directory");

  // The rename fails: a non-empty directory holds the target name.
  std::filesystem::create_directories(dir_.Join("f.deb/x"));
  got = download(ok(body), kClose, dir_.Join("f.deb"), Sha256Hex(body), 1000);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("rename " + dir_.Join("f.deb.part") + " " +
                                                dir_.Join("f.deb") + ": "))
      << got.error().message();
  // The blocking directory stays, and the partial file is removed even though the rename failed.
  EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"f.deb"});

  // Writing fails: the file size limit is below the body's size.
  rlimit old_limit{};
  // RLIMIT_FSIZE is lowered to 4 bytes for this one download. SIGXFSZ is ignored so that an
  // oversized write fails with an error instead of killing the test process.
  getrlimit(RLIMIT_FSIZE, &old_limit);
  sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  small.rlim_cur = 4;
  setrlimit(RLIMIT_FSIZE, &small);
  got = download(ok(body), kClose, dir_.Join("g.deb"), Sha256Hex(body), 1000);
  // The limit and the handler are restored before any assertion, so a failed assertion cannot
  // leave them in place for later tests.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(got);
  // The 13-byte body exceeds the 4-byte limit, so writing the partial file fails and the error
  // names that file.
  EXPECT_EQ(got.error().message(), "write " + dir_.Join("g.deb.part") + ": file too large");
  EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"f.deb"});
}

// --- signed releases ---

constexpr int64_t kNow = 1800000000;

// Builds a manifest with sequence and expires_at as raw JSON numbers and the correct digests for
// both amd64 files.
std::string signedManifest(int64_t sequence, int64_t expires_at) {
  return "{\"version\":\"1.4.2\",\"sequence\":" + std::to_string(sequence) +
         ",\"expires_at\":" + std::to_string(expires_at) + ",\"sha256\":{" +
         member(kDesktop, Sha256Hex(kDesktopBody)) + "," + member(kAgent, Sha256Hex(kAgentBody)) +
         "}}";
}

// Turns on the signed path: release keys, a state file holding the last installed sequence, and a
// clock fixed at kNow.
class SignedReleaseTest : public UpdateCorvaneTest {
 protected:
  void SetUp() override {
    UpdateCorvaneTest::SetUp();
    // key_ is listed second, so the successful cases show a signature from a listed key other than
    // the first is accepted.
    env_.release_public_keys = {other_.PublicKeyB64(), key_.PublicKeyB64()};
    // The "state" subdirectory does not exist yet; the successful test finds the file created
    // there after the install.
    env_.release_state_path = temp_.Join("state/release-state.json");
    env_.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); };
    // Working directories go under work_, away from the state under temp_, so each location can be
    // checked on its own.
    env_.temp_root = work_.path();
  }

  // Serves `manifest` with `signature` as latest.json.sig, and both packages.
  void serveSigned(const std::string& manifest, const std::string& signature) {
    serveRelease(manifest);
    server_->OnScript("GET", "/velm/latest.json.sig", {Reply{.body = signature}});
  }

  // Three distinct keys. stranger_ is never listed in release_public_keys.
  testing::SigningKey key_{1}, other_{2}, stranger_{3};
  ScopedTempDir work_;
};

TEST_F(SignedReleaseTest, SignedReleaseInstallsAndKeepsItsSequence) {
  const std::string body = signedManifest(5, kNow + 3600);
  // Leading and trailing whitespace, including CRLF, around the base64 signature is accepted.
  serveSigned(body, "\n  " + key_.SignB64(body) + "\r\n");
  ActionOutcome out = updateCorvane(env_);
  ASSERT_FALSE(out.error) << out.error->message();
  // The signature is requested right after the manifest and before any package.
  EXPECT_EQ(requestedPaths(),
            (std::vector<std::string>{"/velm/latest.json", "/velm/latest.json.sig",
                                      "/velm/releases/1.4.2/" + kDesktop,
                                      "/velm/releases/1.4.2/" + kAgent}));
  // The state file records the installed sequence as indented JSON with no trailing newline.
  EXPECT_EQ(ReadTestFile(env_.release_state_path), "{\n  \"sequence\": 5\n}");

  // The same release again (a reinstall) is allowed; an older one is not.
  ASSERT_FALSE(updateCorvane(env_).error);
  const std::string older = signedManifest(4, kNow + 3600);
  serveSigned(older, key_.SignB64(older));
  out = updateCorvane(env_);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "release sequence 4 is older than 5");
  EXPECT_EQ(fakes_.Calls("apt-get").size(), 2u);
  EXPECT_EQ(ReadTestFile(env_.release_state_path), "{\n  \"sequence\": 5\n}");
}

TEST_F(SignedReleaseTest, RefusedManifestsDownloadNothing) {
  const std::string good = signedManifest(5, kNow + 3600);
  std::string changed = good;
  // Turns the manifest's version "1.4.2" into "2.4.2", while the signature still covers the
  // original bytes.
  changed[changed.find("1.4.2")] = '2';
  auto signedBy = [](const testing::SigningKey& k, const std::string& m) { return k.SignB64(m); };
  const struct {
    const char* name;
    std::string manifest, signature;
    int signature_status;
    std::string want;  // the error
  } cases[] = {
      {.name = "changed byte",
       .manifest = changed,
       .signature = signedBy(key_, good),
       .signature_status = 200,
       .want = "release signature: not made by a listed release key"},
      {.name = "unknown key",
       .manifest = good,
       .signature = signedBy(stranger_, good),
       .signature_status = 200,
       .want = "release signature: not made by a listed release key"},
      {.name = "no signature",
       .manifest = good,
       .signature = "",
       .signature_status = 404,
       .want = "release signature: HTTP 404"},
      {.name = "empty signature",
       .manifest = good,
       .signature = " \n",
       .signature_status = 200,
       .want = "release signature: empty"},
      {.name = "bad base64",
       .manifest = good,
       .signature = "not*base64",
       .signature_status = 200,
       .want = "release signature: illegal base64 data at input byte 3"},
      {.name = "short",
       .manifest = good,
       .signature = EncodeBase64("short"),
       .signature_status = 200,
       .want = "release signature: want 64 bytes, got 5"},
      {.name = "10 MB",
       .manifest = good,
       .signature = std::string(10 << 20, 'A'),
       .signature_status = 200,
       .want = "release signature: larger than 4096 bytes"},
      {.name = "expired",
       .manifest = signedManifest(5, kNow - 301),
       .signature = signedBy(key_, signedManifest(5, kNow - 301)),
       .signature_status = 200,
       .want = "release manifest expired"},
      {.name = "far past",
       .manifest = signedManifest(5, -9000000000000000000),
       .signature = signedBy(key_, signedManifest(5, -9000000000000000000)),
       .signature_status = 200,
       .want = "release manifest expired"},
      {.name = "far future",
       .manifest = signedManifest(5, kNow * 1000),
       .signature = signedBy(key_, signedManifest(5, kNow * 1000)),
       .signature_status = 200,
       .want = "release manifest expires more than 366 days ahead"},
      {.name = "negative sequence",
       .manifest = signedManifest(-1, kNow + 60),
       .signature = signedBy(key_, signedManifest(-1, kNow + 60)),
       .signature_status = 200,
       .want = "invalid release sequence -1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The packages are not scripted here. The slice check below shows they are never requested.
    server_->OnScript("GET", "/velm/latest.json", {Reply{.body = c.manifest}});
    server_->OnScript("GET", "/velm/latest.json.sig",
                      {Reply{.status = c.signature_status, .body = c.signature}});
    size_t before = server_->requests().size();
    ActionOutcome out = updateCorvane(env_);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->message(), c.want);
    auto paths = requestedPaths();
    EXPECT_EQ(std::vector(paths.begin() + before, paths.end()),
              (std::vector<std::string>{"/velm/latest.json", "/velm/latest.json.sig"}));
  }
  EXPECT_TRUE(fakes_.Calls("apt-get").empty());
  EXPECT_TRUE(ListDir(work_.path()).empty());
  // temp_ holds only the state directory's parent, and no state directory appears when every
  // manifest is refused.
  EXPECT_TRUE(ListDir(temp_.path()).empty()) << "no release state kept";
}

// Freshness keys that are missing, or present with the wrong type or range, are refused before any
// package download.
TEST_F(SignedReleaseTest, FreshnessKeysOfTheWrongShapeAreRefused) {
  // Only the desktop digest is given, which is enough because every case fails before the digests
  // are used.
  const std::string digests = "\"sha256\":{" + member(kDesktop, Sha256Hex(kDesktopBody)) + "}";
  const struct {
    const char* name;
    std::string fields;
    std::string want_prefix;
  } cases[] = {
      {.name = "no sequence",
       .fields = "\"expires_at\":1800000060",
       .want_prefix = "release manifest has no sequence"},
      {.name = "no expiry",
       .fields = "\"sequence\":1",
       .want_prefix = "release manifest has no expires_at"},
      {.name = "fraction",
       .fields = "\"sequence\":1.5,\"expires_at\":1800000060",
       .want_prefix = "decode release manifest: json: "},
      {.name = "2^64",
       .fields = "\"sequence\":18446744073709551616,\"expires_at\":1800000060",
       .want_prefix = "decode release manifest: json: "},
      {.name = "text",
       .fields = "\"sequence\":\"1\",\"expires_at\":1800000060",
       .want_prefix = "decode release manifest: json: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = "{\"version\":\"1.4.2\"," + c.fields + "," + digests + "}";
    serveSigned(body, key_.SignB64(body));
    ActionOutcome out = updateCorvane(env_);
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(out.error->message().starts_with(c.want_prefix)) << out.error->message();
  }
  EXPECT_TRUE(server_->requests_to("/velm/releases/1.4.2/" + kDesktop).empty());
}

// A truncated state file stops the action before any request is sent, and the file is left as it
// was.
TEST_F(SignedReleaseTest, DamagedStateStopsTheActionBeforeAnyExchange) {
  ASSERT_TRUE(MakeDirs(temp_.Join("state"), 0700));
  WriteTestFile(env_.release_state_path, "{\"sequence\":", 0600);
  const std::string body = signedManifest(5, kNow + 3600);
  serveSigned(body, key_.SignB64(body));
  ActionOutcome out = updateCorvane(env_);
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->message().starts_with("release state: ")) << out.error->message();
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_EQ(ReadTestFile(env_.release_state_path), "{\"sequence\":") << "never reset";
}

// A redirect of the signature request to another host is refused without contacting that host, and
// no package is fetched.
TEST_F(SignedReleaseTest, SignatureRedirectedToAnotherHostIsRefused) {
  const std::string body = signedManifest(5, kNow + 3600);
  serveRelease(body);
  auto elsewhere = TestServer::StartHttps();
  elsewhere->OnScript("GET", "/latest.json.sig", {Reply{.body = key_.SignB64(body)}});
  server_->OnScript(
      "GET", "/velm/latest.json.sig",
      {Reply{.status = 302, .redirect_to = elsewhere->localhost_url() + "/latest.json.sig"}});
  ActionOutcome out = updateCorvane(env_);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "release signature: Get \"" + elsewhere->localhost_url() +
                                      "/latest.json.sig\": redirect to another host refused");
  EXPECT_TRUE(elsewhere->requests().empty());
  EXPECT_TRUE(server_->requests_to("/velm/releases/1.4.2/" + kDesktop).empty());
}

// The fake apt-get writes a plain file at the state directory's path, so saving the state fails at
// mkdir after a successful install. The install output is still returned alongside the error.
TEST_F(SignedReleaseTest, StateThatCannotBeKeptFailsTheActionAfterTheInstall) {
  const std::string body = signedManifest(5, kNow + 3600);
  serveSigned(body, key_.SignB64(body));
  // The install itself takes the state's directory name away.
  fakes_.Add("apt-get", "echo blocked > '" + temp_.Join("state") + "'; echo installed");
  ActionOutcome out = updateCorvane(env_);
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->message().starts_with("save release state: mkdir "))
      << out.error->message();
  EXPECT_EQ(out.output, "installed\n");
}

// Without release keys, the sequence and expires_at keys are ignored even when malformed. No
// signature is requested, and no state file is written.
TEST_F(UpdateCorvaneTest, WithoutReleaseKeysNoSignatureIsFetchedAndNoStateKept) {
  env_.release_state_path = temp_.Join("state/release-state.json");
  // Keys a signed manifest needs mean nothing here, whatever their shape.
  serveRelease(manifest("1.4.2", member(kDesktop, Sha256Hex(kDesktopBody)) + "," +
                                     member(kAgent, Sha256Hex(kAgentBody)))
                   .insert(1, "\"sequence\":\"x\",\"expires_at\":-1,"));
  ActionOutcome out = updateCorvane(env_);
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_TRUE(server_->requests_to("/velm/latest.json.sig").empty());
  EXPECT_FALSE(std::filesystem::exists(env_.release_state_path));
}

}  // namespace
}  // namespace velm::executor
