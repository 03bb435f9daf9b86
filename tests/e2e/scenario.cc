/*
 * Implements the end-to-end fixture. SetUp prepares a fresh agent machine with the default fake
 * system programs and a server signing key. ConfigText turns an AgentConfig into the indented JSON
 * that tests compare with agent.json, and the run helpers start the agent binary with a narrowed
 * environment; Results and Paths read back what a test server received. Enrolled, Sign and the
 * command helpers use the key loaded in SetUp, so they only work after a SetUp that did not skip.
 * Mounts are recorded in mounts_ and undone in reverse order at TearDown.
 */
#include "tests/e2e/scenario.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <regex>

#include "internal/json/json_writer.h"
#include "internal/platform/files.h"
#include "tools/dev-server/messages.h"

namespace velm::e2e {
namespace {

// What the fake system programs do unless a test says otherwise. The health probes' programs
// succeed silently: no failed units, no journal errors, no crashes, every service active.
const struct {
  const char* name;
  const char* body;
} kDefaultFakes[] = {
    {"apt-get", "echo 'Reading package lists...'\n"},
    {"systemd-run", "echo \"Running timer as unit: $1\"\n"},
    {"velm-web-shortcut", "echo \"shortcut $1 done\"\n"},
    {"velm-corvane-set-wallpaper", "echo 'wallpaper applied'\n"},
    {"systemctl", ""},
    {"journalctl", ""},
    {"coredumpctl", ""},
};

}  // namespace

// Headers keep Reply's defaults; a test that needs a header, such as Retry-After, builds the Reply
// itself.
testing::Reply MakeReply(int status, std::string body) {
  testing::Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Tests compare posted bodies as exact strings, so the key order status, output, error matters; an
// empty error leaves the key out, so a success body has only two keys.
std::string ResultJson(const std::string& status, const std::string& output,
                       const std::string& error) {
  json::Writer w;
  w.BeginObject();
  w.Key("status");
  w.String(status);
  w.Key("output");
  w.String(output);
  if (!error.empty()) {
    w.Key("error");
    w.String(error);
  }
  w.EndObject();
  return w.Finish().value();
}

// Any failure ReadFile reports, whether the file is missing or the path is a directory, becomes
// nullopt and its reason is dropped.
std::optional<std::string> ReadOptional(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return std::nullopt;
  return *text;
}

void AgentTest::SetUp() {
  // Skips before any agent path is touched; subclasses must check IsSkipped after calling this, as
  // SignedReleaseTest does.
  if (!WorldReady()) GTEST_SKIP() << WorldProblem();
  ResetAgentPaths();
  // Installed for every test so the agent's probes and package calls succeed; a test overrides one
  // by calling FakeProgram again under the same name.
  for (const auto& fake : kDefaultFakes) FakeProgram(fake.name, fake.body);
  auto key = devserver::LoadOrCreateServerKey(tmp_.Join("server-key"));
  // An ASSERT failure returns from SetUp with signer_ left unset.
  ASSERT_TRUE(key) << key.error().message();
  signer_ = *key;
}

// Only the mounts in mounts_ are undone here; a subclass undoes its own mounts before calling
// this.
void AgentTest::TearDown() { UnmountAll(); }

void AgentTest::UnmountAll() {
  // Latest first, so a mount stacked on an earlier one is removed before the one beneath;
  // MNT_DETACH detaches even while files under it are open, and the return values are ignored.
  for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
  // Clearing makes a second call (an explicit UnmountAll, then TearDown) do nothing.
  mounts_.clear();
}

// Key order and omission rules must match the agent's own output, since tests compare the agent's
// config file with this text byte for byte.
std::string AgentTest::ConfigText(const AgentConfig& c) {
  json::Writer w(json::Writer::Style::kIndented);
  w.BeginObject();
  // With omit_empty false, api_url and server_public_key_b64 are written even when empty; the
  // enrollment and device fields disappear when blank.
  auto text = [&](const char* key, const std::string& value, bool omit_empty) {
    if (omit_empty && value.empty()) return;
    w.Key(key);
    w.String(value);
  };
  text("api_url", c.api_url, false);
  text("enrollment_id", c.enrollment_id, true);
  text("enrollment_code", c.enrollment_code, true);
  text("enrollment_expires_at", c.enrollment_expires_at, true);
  text("device_id", c.device_id, true);
  text("device_secret", c.device_secret, true);
  text("server_public_key_b64", c.server_public_key_b64, false);
  auto list = [&](const char* key, const std::vector<std::string>& values) {
    if (values.empty()) return;
    w.Key(key);
    w.StringList(values);
  };
  list("additional_server_public_keys_b64", c.additional_server_public_keys_b64);
  list("api_tls_pins", c.api_tls_pins);
  w.Key("allowed_packages");
  w.StringList(c.allowed_packages);
  w.Key("heartbeat_seconds");
  // Zero means unset and is written as the default: 60 for heartbeats and 15 for polls, so
  // poll_seconds 0 appears as 15.
  w.Int(c.heartbeat_seconds == 0 ? 60 : c.heartbeat_seconds);
  w.Key("poll_seconds");
  w.Int(c.poll_seconds == 0 ? 15 : c.poll_seconds);
  w.Key("dry_run");
  w.Bool(c.dry_run);
  // on and number write only values that differ from off and zero, so an opt-in setting that is
  // left alone never appears in the file.
  auto on = [&](const char* key, bool value) {
    if (!value) return;
    w.Key(key);
    w.Bool(true);
  };
  auto number = [&](const char* key, int64_t value) {
    if (value == 0) return;
    w.Key(key);
    w.Int(value);
  };
  on("retry_results", c.retry_results);
  number("splay_seconds", c.splay_seconds);
  number("poll_jitter_percent", c.poll_jitter_percent);
  on("backoff", c.backoff);
  on("use_heartbeat_seconds", c.use_heartbeat_seconds);
  list("release_public_keys_b64", c.release_public_keys_b64);
  text("metrics_textfile", c.metrics_textfile, true);
  number("reboot_warning_minutes", c.reboot_warning_minutes);
  on("log_commands", c.log_commands);
  number("apt_lock_timeout_seconds", c.apt_lock_timeout_seconds);
  w.EndObject();
  return w.Finish().value();
}

void AgentTest::WriteConfig(const AgentConfig& config) {
  // Written owner-only (0600); the text carries device_secret.
  velm::testing::WriteTestFile(kConfigPath, ConfigText(config), 0600);
}

AgentConfig AgentTest::Enrolled(const std::string& api_url) const {
  AgentConfig c;
  c.api_url = api_url;
  c.device_id = kDeviceId;
  c.device_secret = kDeviceSecret;
  // Reads signer_, so this needs a completed SetUp.
  c.server_public_key_b64 = signer_.PublicKeyB64();
  c.allowed_packages = std::vector<std::string>{"vim", "htop"};
  return c;
}

AgentConfig AgentTest::Fresh(const std::string& api_url) const {
  AgentConfig c = Enrolled(api_url);
  // Clearing the credentials leaves a machine that must enroll; its enrollment fields are empty
  // too, so none of them reach the file.
  c.device_id.clear();
  c.device_secret.clear();
  return c;
}

AgentConfig AgentTest::Pending(const std::string& api_url) const {
  AgentConfig c = Fresh(api_url);
  // These values match kTicket, so a server scripted with kTicket agrees with the stored pending
  // enrollment.
  c.enrollment_id = "enr-1";
  c.enrollment_code = "ABCD-EFGH";
  c.enrollment_expires_at = "2030-01-01T00:00:00Z";
  return c;
}

void AgentTest::FakeProgram(const std::string& program, const std::string& body) {
  programs_.Add(program, body);
}

std::vector<std::string> AgentTest::Calls(const std::string& program) const {
  std::vector<std::string> calls;
  for (const std::vector<std::string>& args : programs_.Calls(program)) {
    std::string line;
    // Brackets keep empty arguments and arguments with spaces visible: args {install, -y} become
    // "[install] [-y]".
    for (const std::string& arg : args) line += (line.empty() ? "[" : " [") + arg + "]";
    calls.push_back(line);
  }
  return calls;
}

void AgentTest::MountTmpfs(const std::string& path, int size_kib) {
  ASSERT_TRUE(MakeDirs(path, 0700));
  // size_kib 64 gives "size=64k,mode=0700".
  const std::string options = "size=" + std::to_string(size_kib) + "k,mode=0700";
  ASSERT_EQ(mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()), 0) << path;
  // Recorded only after the mount succeeded, so a failed mount is never unmounted.
  mounts_.push_back(path);
}

void AgentTest::BindMount(const std::string& source, const std::string& target, bool read_only) {
  ASSERT_EQ(mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0) << target;
  // Recorded before the remount, so the bind is still undone if the read-only remount fails.
  mounts_.push_back(target);
  // A bind mount takes its own flags only from a remount.
  if (read_only) {
    // MS_REMOUNT with MS_BIND changes the flags of this bind only, not of the filesystem beneath
    // it.
    ASSERT_EQ(mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
        << target;
  }
}

std::vector<std::string> AgentTest::AgentEnv() const {
  // Only what the agent needs: its programs, a temporary directory, and nothing that would send
  // its traffic through a proxy.
  return {"PATH=" + programs_.dir() + ":/usr/bin:/bin", "TMPDIR=" + tmp_.path(), "HOME=/root",
          "LC_ALL=C"};
}

// RunChild waits for the exit, up to timeout; StartAgent instead returns a running process that
// the test ends with Kill.
ChildResult AgentTest::RunAgent(std::vector<std::string> args, std::chrono::milliseconds timeout) {
  return RunChild(AgentBinary(), args, {.env = AgentEnv()}, timeout);
}

ChildProcess AgentTest::StartAgent(std::vector<std::string> args) {
  return ChildProcess::Start(AgentBinary(), args, {.env = AgentEnv()});
}

crypto::SignedCommand AgentTest::Command(std::string id, std::string action,
                                         std::string package_name, std::string package_version) {
  crypto::SignedCommand c;
  // The nonce is derived from the id, so distinct ids give distinct nonces.
  c.Nonce = "nonce-" + id;
  c.ID = std::move(id);
  c.DeviceID = kDeviceId;
  c.Action = std::move(action);
  c.PackageName = std::move(package_name);
  c.PackageVersion = std::move(package_version);
  c.IssuedAtUnix = static_cast<int64_t>(std::time(nullptr));
  // Expiry is 300 seconds after the wall-clock time of creation.
  c.ExpiresAtUnix = c.IssuedAtUnix + 300;
  return c;
}

crypto::SignedCommand AgentTest::Sign(crypto::SignedCommand command) const {
  // The signature covers the canonical form of the fields as they are now, so Sign has to come
  // after every field change.
  command.SignatureB64 = signer_.SignB64(crypto::Canonical(command));
  return command;
}

std::unique_ptr<testing::TestServer> AgentTest::StartApi(
    const std::vector<crypto::SignedCommand>& commands) {
  auto server = testing::TestServer::StartHttp();
  server->OnScript("POST", "/api/v1/devices/heartbeat", {MakeReply(204)});
  server->OnScript("GET", "/api/v1/devices/commands",
                   {MakeReply(200, devserver::CommandsJson(commands))});
  for (const auto& c : commands) {
    server->OnScript("POST", "/api/v1/commands/" + c.ID + "/result", {MakeReply(204)});
  }
  return server;
}

std::vector<PostedResult> AgentTest::Results(const testing::TestServer& server) {
  // The greedy group takes everything between "commands/" and the final "/result", slashes
  // included.
  static const std::regex result_path("^/api/v1/commands/(.*)/result$");
  std::vector<PostedResult> results;
  for (const auto& req : server.requests()) {
    std::smatch m;
    // Heartbeats and polls are skipped; only POSTs to a result path count.
    if (req.method == "POST" && std::regex_match(req.path, m, result_path)) {
      results.push_back({m[1], req.body});
    }
  }
  return results;
}

std::vector<std::string> AgentTest::Paths(const testing::TestServer& server) {
  std::vector<std::string> paths;
  // Entries look like "GET /api/v1/devices/commands".
  for (const auto& req : server.requests()) paths.push_back(req.method + " " + req.path);
  return paths;
}

}  // namespace velm::e2e
