#include "cmd/velm-health-agent/check_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/config/config.h"
#include "internal/testing/fd_capture.h"
#include "internal/testing/temp_dir.h"

namespace velm::driver {
namespace {

using velm::testing::FdCapture;
using velm::testing::ScopedTempDir;
using velm::testing::WriteTestFile;

// Two Ed25519 public keys (32 bytes each, standard Base64).
constexpr std::string_view kKey = "rVJ2MjJ/zHVM5LjTkMa7Jn15VkWkg05XTbFy9Iavql8=";
constexpr std::string_view kOtherKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
// A well-formed TLS pin.
constexpr std::string_view kPin = "sha256//YhKJKSzoTt2b5FP18fvpHo7fJYqQCjAa3HWY3tvRMwE=";

// `text` with every "KEY" replaced by kKey and "KEY2" by kOtherKey.
std::string withKeys(std::string text) {
  for (auto [from, to] : {std::pair<std::string_view, std::string_view>{"KEY2", kOtherKey},
                          {"KEY", kKey},
                          {"PIN", kPin}}) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
      text.replace(at, from.size(), to);
      at += to.size();
    }
  }
  return text;
}

std::vector<Finding> check(const std::string& text, std::optional<mode_t> mode = 0600) {
  const std::vector<json::FieldInfo> keys = config::Keys();
  return CheckConfigText({.text = withKeys(text), .mode = mode}, keys);
}

Finding error(size_t line, size_t column, std::string message) {
  return {.severity = Severity::kError, .line = line, .column = column, .message = message};
}
Finding warning(size_t line, size_t column, std::string message) {
  return {.severity = Severity::kWarning, .line = line, .column = column, .message = message};
}
Finding note(size_t line, size_t column, std::string message) {
  return {.severity = Severity::kNote, .line = line, .column = column, .message = message};
}

std::string show(const std::vector<Finding>& findings) {
  std::string out;
  for (const Finding& f : findings) out += FormatFinding("agent.json", f) + "\n";
  return out;
}

// A configuration as an enrolled agent writes it back, with every trust setting in use.
constexpr char kClean[] = R"({
  "api_url": "https://mgmt.example.org/velm/",
  "device_id": "dev-7",
  "device_secret": "s3cret",
  "server_public_key_b64": "KEY",
  "additional_server_public_keys_b64": [
    "KEY2"
  ],
  "api_tls_pins": [
    "PIN"
  ],
  "allowed_packages": [
    "firefox-esr",
    "libreoffice"
  ],
  "heartbeat_seconds": 60,
  "poll_seconds": 15,
  "dry_run": false
})";

TEST(CheckConfigTest, CleanConfigurationsHaveNothingToReport) {
  EXPECT_EQ(show(check(kClean)), "");
  // The least a service starts with, a loopback server over plain http, and keys in capitals.
  EXPECT_EQ(show(check(R"({"api_url":"http://127.0.0.1:8080","server_public_key_b64":"KEY"})")),
            "");
  EXPECT_EQ(show(check(R"({"API_URL":"http://[::1]/","Server_Public_Key_B64":"KEY",)"
                       R"("poll_seconds":0,"heartbeat_seconds":null})")),
            "");
}

// Each broken configuration gives exactly its one finding, at the place an editor shows it.
TEST(CheckConfigTest, EachProblemIsReportedOnceWhereItLies) {
  static const struct {
    const char* name;
    const char* text;
    Finding want;
  } cases[] = {
      // Syntax: where the reader stopped and what could have stood there.
      {"trailing comma", "{\n  \"api_url\": \"https://m\",\n  \"dry_run\": true,\n}\n",
       error(4, 1,
             "syntax error: invalid character '}'; expected a key in double quotes: JSON "
             "allows no ',' before '}'")},
      {"missing comma", "{\n  \"api_url\": \"https://m\"\n  \"dry_run\": true\n}",
       error(3, 3, "syntax error: invalid character '\"'; expected ',' or '}'")},
      {"cut short", "{\n  \"api_url\": \"https://m\",\n  \"dry_run\": ",
       error(3, 14,
             "syntax error: unexpected end of JSON input; expected a value (object, array, "
             "string, number, true, false or null)")},
      {"single quotes", "{'api_url': 'https://m'}",
       error(1, 2, "syntax error: invalid character '''; expected a key in double quotes")},
      {"line break in a string", "{\"api_url\": \"https://m\n\"}",
       error(1, 23,
             "syntax error: invalid character '\\x0a' in string literal; expected '\"' to end "
             "the string (a line break or other control character must be escaped, as \\n)")},
      {"columns count characters", "{\"device_id\": \"caf\xc3\xa9\", \"dry_run\": tru}",
       error(1, 37, "syntax error: invalid character '}'; expected true")},
      {"not an object", "\n  [\"https://m\"]",
       error(2, 3, "the configuration must be a JSON object, not array")},

      // Keys. The server key comes last in these lines, so that columns before it are as
      // written here.
      {"misspelt key", R"({"api_url":"https://m",
"dry-run":true,"server_public_key_b64":"KEY"})",
       warning(2, 1, "unknown key \"dry-run\" (did you mean \"dry_run\"?)")},
      {"swapped letters",
       R"({"api_url":"https://m","Poll_Secodns":5,"server_public_key_b64":"KEY"})",
       warning(1, 24, "unknown key \"Poll_Secodns\" (did you mean \"poll_seconds\"?)")},
      {"unknown key, nothing near",
       R"({"api_url":"https://m","colour":"blue","server_public_key_b64":"KEY"})",
       warning(1, 24, "unknown key \"colour\"")},
      {"key given twice, folded",
       "{\"api_url\":\"https://m\",\"server_public_key_b64\":\"KEY\",\n\"dry_run\":true,\n"
       "\"DRY_RUN\":false}",
       warning(2, 1,
               "\"dry_run\" is given again on line 3, whose value counts: this one is "
               "ignored")},

      // Types.
      {"fraction", R"({"api_url":"https://m","poll_seconds":15.5,"server_public_key_b64":"KEY"})",
       error(1, 39, "wrong type for \"poll_seconds\": want integer, got number 15.5")},
      {"bool as text", R"({"api_url":"https://m","dry_run":"true","server_public_key_b64":"KEY"})",
       error(1, 34, "wrong type for \"dry_run\": want bool, got string")},
      {"bad element",
       R"({"api_url":"https://m","allowed_packages":["vim",7],"server_public_key_b64":"KEY"})",
       error(1, 50, "wrong type for \"allowed_packages\": want string, got number 7")},

      // The server's address.
      {"no api_url", R"({"server_public_key_b64":"KEY"})", error(0, 0, "api_url is required")},
      {"empty api_url", R"({"api_url":"","server_public_key_b64":"KEY"})",
       error(1, 12, "api_url is required")},
      {"null api_url", "{\n  \"api_url\": null,\"server_public_key_b64\":\"KEY\"}",
       error(2, 14, "api_url is required")},
      {"no scheme", R"({"api_url":"127.0.0.1:8080","server_public_key_b64":"KEY"})",
       error(1, 12,
             "api_url \"127.0.0.1:8080\" is not an address the HTTP client accepts: it has no "
             "scheme; write it as \"https://127.0.0.1:8080\"")},
      {"no host", R"({"api_url":"https://","server_public_key_b64":"KEY"})",
       error(1, 12,
             "api_url \"https://\" is not an address the HTTP client accepts: parse "
             "\"https://\": No host part in the URL")},
      {"other scheme", R"({"api_url":"ftp://m.example","server_public_key_b64":"KEY"})",
       error(1, 12,
             "api_url \"ftp://m.example\": unsupported protocol scheme \"ftp\"; want https://")},
      {"plain http off the machine",
       R"({"api_url":"http://user:pw@m.example:8080","server_public_key_b64":"KEY"})",
       error(1, 12,
             "api_url \"http://user:***@m.example:8080\": plain http is only allowed to a "
             "loopback address")},

      // Keys and pins.
      {"no server key", R"({"api_url":"https://m"})",
       error(0, 0, "server_public_key_b64 is not set: every command will be rejected")},
      {"truncated server key",
       R"({"api_url":"https://m","server_public_key_b64":"rVJ2MjJ/zHVM5LjTkMa7Jn15VkWk"})",
       error(1, 48,
             "server_public_key_b64: invalid server public key length (want the standard "
             "Base64 of a 32-byte Ed25519 public key): every command will be rejected")},
      {"additional key in the URL-safe alphabet",
       R"({"api_url":"https://m","additional_server_public_keys_b64":[)"
       R"("rVJ2MjJ_zHVM5LjTkMa7Jn15VkWkg05XTbFy9Iavql8=","KEY2"],"server_public_key_b64":"KEY"})",
       error(1, 61,
             "additional server key 1: decode public key: illegal base64 data at input byte 7 "
             "(left out: commands signed with it are rejected)")},
      {"additional key repeats the primary",
       "{\"api_url\":\"https://m\",\"server_public_key_b64\":\"KEY\",\n"
       "\"additional_server_public_keys_b64\":[\"KEY\", \"KEY2\"]}",
       warning(2, 38, "additional server key 1: same as the primary key (left out)")},
      {"malformed pin",
       R"({"api_url":"https://m","api_tls_pins":["sha1//x","PIN"],"server_public_key_b64":"KEY"})",
       error(1, 40, "api tls pin 1: want sha256//<Base64 of a SHA-256>, got \"sha1//x\"")},
      {"pins over plain http",
       R"({"api_url":"http://127.0.0.1","api_tls_pins":["PIN"],"server_public_key_b64":"KEY"})",
       error(1, 46, "api_tls_pins need an https api_url")},

      // Settings the agent ignores or replaces.
      {"allowlist entry that never matches",
       R"({"api_url":"https://m","allowed_packages":["Vim"],"server_public_key_b64":"KEY"})",
       warning(1, 44,
               "allowed_packages entry \"Vim\" can never match: a package name must match "
               "^[a-z0-9][a-z0-9+.-]{1,100}$")},
      {"heartbeat_seconds that counts for nothing",
       R"({"api_url":"https://m","heartbeat_seconds":300,"server_public_key_b64":"KEY"})",
       warning(1, 44,
               "heartbeat_seconds has no effect without \"use_heartbeat_seconds\": true; the "
               "heartbeat goes out with every cycle")},
      {"negative poll_seconds",
       R"({"api_url":"https://m","poll_seconds":-5,"server_public_key_b64":"KEY"})",
       warning(1, 39, "poll_seconds must be positive; using 15")},
      {"huge poll_seconds",
       R"({"api_url":"https://m","poll_seconds":9223372036854775807,"server_public_key_b64":"KEY"})",
       warning(1, 39, "poll_seconds too large; using 15")},
      {"the agent allowlisted without dry-run",
       R"({"api_url":"https://m","allowed_packages":["vim","velm-health-agent"],"server_public_key_b64":"KEY"})",
       note(1, 50,
            "allowed_packages holds the agent's own package and dry_run is off: a "
            "REMOVE_PACKAGE command for it removes this agent, and the device leaves "
            "management")},
  };
  for (const auto& c : cases) {
    const std::vector<Finding> got = check(c.text);
    EXPECT_EQ(show(got), show({c.want})) << c.name;
  }
}

// A value of the wrong type fails the load even where a later value of the key counts.
TEST(CheckConfigTest, EveryValueOfARepeatedKeyMustDecode) {
  EXPECT_EQ(show(check(R"({"api_url":"https://m","dry_run":1,"DRY_RUN":true,)"
                       R"("server_public_key_b64":"KEY"})")),
            show({warning(1, 24,
                          "\"dry_run\" is given again on line 1, whose value counts: this one is "
                          "ignored"),
                  error(1, 34, "wrong type for \"dry_run\": want bool, got number 1")}));
}

TEST(CheckConfigTest, TheFilesModeProtectsTheSecretAndTheSettings) {
  const std::string enrolled =
      R"({"api_url":"https://m","server_public_key_b64":"KEY","device_id":"d","device_secret":"s"})";
  const std::string pending = R"({"api_url":"https://m","server_public_key_b64":"KEY"})";
  static const struct {
    const std::string* text;
    mode_t mode;
    std::optional<Finding> want;
  } cases[] = {
      {&enrolled, 0600, std::nullopt},
      {&enrolled, 0400, std::nullopt},
      {&enrolled, 0640,
       error(0, 0,
             "mode 0640 lets group or others read the device secret; make it 0600 (chmod 600)")},
      {&enrolled, 0666,
       error(0, 0,
             "mode 0666 lets group or others read the device secret and change the server and "
             "key this root service obeys; make it 0600 (chmod 600)")},
      {&pending, 0620,
       error(0, 0,
             "mode 0620 lets group or others change the server and key this root service obeys; "
             "make it 0600 (chmod 600)")},
      {&pending, 0644,
       warning(0, 0,
               "mode 0644 gives group or others access; every heartbeat's security report "
               "counts it as a finding; make it 0600 (chmod 600)")},
  };
  for (const auto& c : cases) {
    std::vector<Finding> want;
    if (c.want) want.push_back(*c.want);
    EXPECT_EQ(show(check(*c.text, c.mode)), show(want)) << std::oct << c.mode;
  }
  // Who may change the file matters even when it does not parse.
  EXPECT_EQ(show(check("{", 0666)),
            show({error(0, 0,
                        "mode 0666 lets group or others change the server and key this root "
                        "service obeys; make it 0600 (chmod 600)"),
                  error(1, 2,
                        "syntax error: unexpected end of JSON input; expected a key in double "
                        "quotes")}));
}

TEST(CheckConfigTest, EveryProblemOfOneFileInTheOrderOfTheFile) {
  const std::string text = R"({
  "api_url": "127.0.0.1:8080",
  "dry-run": true,
  "allowed_packages": ["vim", "Vim"],
  "heartbeat_seconds": 300,
  "poll_seconds": "15"
})";
  EXPECT_EQ(show(check(text, 0644)),
            "agent.json: error: server_public_key_b64 is not set: every command will be rejected\n"
            "agent.json: warning: mode 0644 gives group or others access; every heartbeat's "
            "security report counts it as a finding; make it 0600 (chmod 600)\n"
            "agent.json:2:14: error: api_url \"127.0.0.1:8080\" is not an address the HTTP "
            "client accepts: it has no scheme; write it as \"https://127.0.0.1:8080\"\n"
            "agent.json:3:3: warning: unknown key \"dry-run\" (did you mean \"dry_run\"?)\n"
            "agent.json:4:31: warning: allowed_packages entry \"Vim\" can never match: a package "
            "name must match ^[a-z0-9][a-z0-9+.-]{1,100}$\n"
            "agent.json:5:24: warning: heartbeat_seconds has no effect without "
            "\"use_heartbeat_seconds\": true; the heartbeat goes out with every cycle\n"
            "agent.json:6:19: error: wrong type for \"poll_seconds\": want integer, got string\n");
}

TEST(CheckConfigTest, FindingsShowOnOneLineEach) {
  const std::vector<Finding> got =
      check(R"({"api_url":"https://m","a\nb":1,"server_public_key_b64":"KEY"})");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(FormatFinding("/etc/agent.json", got[0]),
            "/etc/agent.json:1:24: warning: unknown key \"a\\nb\"");
}

// Keys that the loader learns bring their rules into play; until then they are unknown.
TEST(CheckConfigTest, RulesOfTheOptInKeys) {
  const std::string text = R"({"api_url":"https://m","server_public_key_b64":"KEY",
"splay_seconds":90000,
"poll_jitter_percent":51,
"use_heartbeat_seconds":false,
"heartbeat_seconds":300,
"release_public_keys_b64":["short"],
"retry_results":true,
"backoff":"yes"})";
  const std::vector<json::FieldInfo> keys = config::Keys();
  EXPECT_EQ(show(CheckConfigText({.text = withKeys(text), .mode = 0600}, keys)),
            "agent.json:2:17: error: splay_seconds 90000 is out of range: want 0 to 86400 (one "
            "day)\n"
            "agent.json:3:23: error: poll_jitter_percent 51 is out of range: want 0 to 50\n"
            "agent.json:5:21: warning: heartbeat_seconds has no effect without "
            "\"use_heartbeat_seconds\": true; the heartbeat goes out with every cycle\n"
            "agent.json:6:27: error: release_public_keys_b64 holds no usable key: the agent will "
            "not start\n"
            "agent.json:6:28: error: release key 1: decode public key: illegal base64 data at "
            "input byte 4 (left out)\n"
            "agent.json:8:11: error: wrong type for \"backoff\": want bool, got string\n");

  const std::string counted = R"({"api_url":"https://m","server_public_key_b64":"KEY",
"use_heartbeat_seconds":true,"poll_seconds":30,"heartbeat_seconds":20,
"release_public_keys_b64":["bad","KEY"]})";
  EXPECT_EQ(show(CheckConfigText({.text = withKeys(counted), .mode = 0600}, keys)),
            "agent.json:2:68: warning: heartbeat_seconds 20 is shorter than the poll interval: "
            "the heartbeat goes out with every cycle\n"
            "agent.json:3:28: error: release key 1: decode public key: illegal base64 data at "
            "input byte 0 (left out)\n");
}

// Whatever the loader refuses is reported even when no rule knows about it.
TEST(CheckConfigTest, TheLoadersOwnErrorsAreNotMissed) {
  std::vector<json::FieldInfo> keys = config::Keys();
  // Without its rule, api_url is one more unknown key to the checker, but not to the loader.
  std::erase_if(keys, [](const json::FieldInfo& k) { return k.key == "api_url"; });
  EXPECT_EQ(show(CheckConfigText(
                {.text = withKeys(R"({"server_public_key_b64":"KEY"})"), .mode = 0600}, keys)),
            "agent.json: error: api_url is required\n");
}

TEST(CheckConfigTest, StatusAndTheCommandsOutput) {
  EXPECT_EQ(CheckStatus({}), 0);
  EXPECT_EQ(CheckStatus({{note(1, 1, "n")}}), 0);
  EXPECT_EQ(CheckStatus({{note(1, 1, "n"), warning(1, 1, "w")}}), 2);
  EXPECT_EQ(CheckStatus({{warning(1, 1, "w"), error(1, 1, "e"), note(1, 1, "n")}}), 1);

  ScopedTempDir dir;
  const std::string path = dir.Join("agent.json");
  WriteTestFile(path, withKeys(kClean), 0600);
  {
    FdCapture out(STDOUT_FILENO);
    EXPECT_EQ(RunCheckConfig(path), 0);
    EXPECT_EQ(out.Finish(), path + ": no problems found\n");
  }
  WriteTestFile(path, withKeys(kClean), 0640);
  {
    FdCapture out(STDOUT_FILENO);
    EXPECT_EQ(RunCheckConfig(path), 1);
    EXPECT_EQ(out.Finish(), path +
                                ": error: mode 0640 lets group or others read the device secret; "
                                "make it 0600 (chmod 600)\n");
  }
  const std::string missing = dir.Join("missing.json");
  FdCapture out(STDOUT_FILENO);
  EXPECT_EQ(RunCheckConfig(missing), 1);
  EXPECT_EQ(out.Finish(), missing + ": error: open " + missing + ": no such file or directory\n");
}

}  // namespace
}  // namespace velm::driver
