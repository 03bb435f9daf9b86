/*
 * Exercises Load, Parse, Save, Keys and Config::Enrolled against real files in a scoped temporary
 * directory. Each test writes a file with WriteTestFile, loads or saves it, and then compares
 * decoded fields, exact saved bytes, error messages or file modes and owners. Table-driven tests
 * loop over a static array of cases and tag every assertion with the case name. The save tests pin
 * down the written key order, which fields are left out when off or empty, and what Load reads
 * back from the result.
 */
#include "internal/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/testing/scoped_env.h"
#include "internal/testing/temp_dir.h"

namespace velm::config {
namespace {

using velm::testing::ModeOf;
using velm::testing::ReadTestFile;
using velm::testing::ScopedTempDir;
using velm::testing::ScopedUmask;
using velm::testing::WriteTestFile;

// Sets every field the minimal file lacks to a value that tests the writer: characters that get
// escaped in the URL, id and secret, escaped bytes in a package name, a negative heartbeat and the
// largest int64_t poll interval. The opt-in settings stay off, so they are absent from its saved
// form.
Config fullConfig() {
  Config c;
  c.APIURL = "https://mgmt.example/api?org=1&x=<y>";
  c.EnrollmentID = "enr-1";
  c.EnrollmentCode = "ABCD-1234";
  c.EnrollmentExpiry = "2031-01-02T03:04:05Z";
  c.DeviceID = "dev-\"7\"";
  c.DeviceSecret = "s3cr\\t";
  c.ServerPublicKey = "MCowBQYDK2VwAyEA/+==";
  c.AllowedPackages = std::vector<std::string>{"vim", "caf\xc3\xa9"};
  // Non-zero, so Load does not replace it with the default of 60 when reading the file back.
  c.HeartbeatSeconds = -5;
  // The largest int64_t; the round trip shows it is written and read back without loss.
  c.PollSeconds = 9223372036854775807;
  c.DryRun = true;
  return c;
}

// The cases together show these rules: 0 and null both count as unset and get 60 and 15, negatives
// survive as read, an absent or null allowlist stays nullopt while [] stays an empty list, and
// keys match whatever their ASCII case while unknown keys are ignored.
TEST(ConfigLoadTest, DefaultsAndValuesAsRead) {
  static const struct {
    const char* name;
    const char* file;
    int64_t heartbeat, poll;
    bool dry_run;
    // nullopt stands for an absent or null allowed_packages; an engaged empty vector stands for
    // one written as [].
    std::optional<std::vector<std::string>> allowed;
  } cases[] = {
      {.name = "only api_url",
       .file = R"({"api_url":"https://m"})",
       .heartbeat = 60,
       .poll = 15,
       .dry_run = false,
       .allowed = std::nullopt},
      {.name = "zeros and nulls",
       .file =
           R"({"api_url":"https://m","heartbeat_seconds":0,"poll_seconds":null,"allowed_packages":null})",
       .heartbeat = 60,
       .poll = 15,
       .dry_run = false,
       .allowed = std::nullopt},
      {.name = "negative kept",
       .file = R"({"api_url":"https://m","heartbeat_seconds":-5,"poll_seconds":-1})",
       .heartbeat = -5,
       .poll = -1,
       .dry_run = false,
       .allowed = std::nullopt},
      {.name = "empty allowlist",
       .file = R"({"api_url":"https://m","allowed_packages":[],"dry_run":true})",
       .heartbeat = 60,
       .poll = 15,
       .dry_run = true,
       .allowed = std::vector<std::string>{}},
      {.name = "capitals and unknown keys",
       .file = R"({"API_URL":"https://m","Poll_Seconds":30,"DRY_RUN":true,"colour":"blue",)"
               R"("allowed_packages":["vim","git"]})",
       .heartbeat = 60,
       .poll = 30,
       .dry_run = true,
       .allowed = std::vector<std::string>{"vim", "git"}},
  };
  // One directory serves every case: each case overwrites the same agent.json before loading it.
  ScopedTempDir dir;
  for (const auto& c : cases) {
    const std::string path = dir.Join("agent.json");
    WriteTestFile(path, c.file);
    // With no recovery_dir given, Load reads the file at the path directly.
    ErrorOr<Config> cfg = Load(path);
    ASSERT_TRUE(cfg.has_value()) << c.name << ": " << cfg.error().message();
    EXPECT_EQ(cfg->APIURL, "https://m") << c.name;
    EXPECT_EQ(cfg->HeartbeatSeconds, c.heartbeat) << c.name;
    EXPECT_EQ(cfg->PollSeconds, c.poll) << c.name;
    EXPECT_EQ(cfg->DryRun, c.dry_run) << c.name;
    EXPECT_EQ(cfg->AllowedPackages, c.allowed) << c.name;
    // No case sets a server key or device credentials, so every case must read them as empty and
    // as not enrolled.
    EXPECT_EQ(cfg->ServerPublicKey, "") << c.name;
    EXPECT_FALSE(cfg->Enrolled()) << c.name;
  }
}

// Keys match without regard to case beyond ASCII too: the long s (U+017F) and the Kelvin sign
// (U+212A) fold to s and k, also written as escapes.
TEST(ConfigLoadTest, KeysMatchUnderUnicodeCaseFolding) {
  ScopedTempDir dir;
  const std::string path = dir.Join("agent.json");
  WriteTestFile(path,
                "{\"api_url\":\"https://m\",\"device_id\":\"d\","
                "\"device_\u017Fecret\":\"s\","
                "\"server_public_\u212Aey_b64\":\"k\","
                "\"poll_\\u017Feconds\":30,"
                "\"heartbeat_\\u017Fecond\\u017F\":45}");
  ErrorOr<Config> cfg = Load(path);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->DeviceSecret, "s");
  // Enrolled holds only because device_id matched exactly and the folded key filled the secret.
  EXPECT_TRUE(cfg->Enrolled());
  EXPECT_EQ(cfg->ServerPublicKey, "k");
  EXPECT_EQ(cfg->PollSeconds, 30);
  EXPECT_EQ(cfg->HeartbeatSeconds, 45);
}

// Every case must fail with exactly this message. The reader's messages pass through Load
// unchanged, and a range check fails only in files that do give api_url.
TEST(ConfigLoadTest, Errors) {
  static const struct {
    const char* name;
    const char* file;
    const char* want;
  } cases[] = {
      {.name = "api_url missing",
       .file = R"({"allowed_packages":["vim"]})",
       .want = "api_url is required"},
      {.name = "api_url empty",
       .file = R"({"api_url":"","allowed_packages":["vim"]})",
       .want = "api_url is required"},
      {.name = "api_url null", .file = R"({"api_url":null})", .want = "api_url is required"},
      {.name = "fraction",
       .file = R"({"api_url":"https://m","poll_seconds":15.5})",
       .want = R"(json: cannot decode number 15.5 into field "poll_seconds" (integer))"},
      {.name = "integer as text",
       .file = R"({"api_url":"https://m","poll_seconds":"15"})",
       .want = R"(json: cannot decode string into field "poll_seconds" (integer))"},
      {.name = "bool as text",
       .file = R"({"api_url":"https://m","dry_run":"true"})",
       .want = R"(json: cannot decode string into field "dry_run" (bool))"},
      // A type error wins over the missing api_url check: nothing of the file is used.
      {.name = "type error without api_url",
       .file = R"({"dry_run":1})",
       .want = R"(json: cannot decode number 1 into field "dry_run" (bool))"},
      {.name = "not JSON",
       .file = "api_url = x",
       .want = "json: invalid character 'a' at offset 0"},
      {.name = "empty file", .file = "", .want = "unexpected end of JSON input"},
      {.name = "array",
       .file = R"(["api_url"])",
       .want = "json: cannot decode array into a record"},
      {.name = "reboot warning too long",
       .file = R"({"api_url":"https://m","reboot_warning_minutes":1441})",
       .want = "reboot_warning_minutes must be from 1 to 1440, got 1441"},
      {.name = "reboot warning negative",
       .file = R"({"api_url":"https://m","reboot_warning_minutes":-1})",
       .want = "reboot_warning_minutes must be from 1 to 1440, got -1"},
      {.name = "lock timeout too long",
       .file = R"({"api_url":"https://m","apt_lock_timeout_seconds":3601})",
       .want = "apt_lock_timeout_seconds must be from 1 to 3600, got 3601"},
      {.name = "lock timeout as text",
       .file = R"({"api_url":"https://m","apt_lock_timeout_seconds":"60"})",
       .want = R"(json: cannot decode string into field "apt_lock_timeout_seconds" (integer))"},
      {.name = "log_commands as text",
       .file = R"({"api_url":"https://m","log_commands":"yes"})",
       .want = R"(json: cannot decode string into field "log_commands" (bool))"},
      {.name = "metrics_textfile as number",
       .file = R"({"api_url":"https://m","metrics_textfile":1})",
       .want = R"(json: cannot decode number 1 into field "metrics_textfile" (string))"},
  };
  ScopedTempDir dir;
  for (const auto& c : cases) {
    const std::string path = dir.Join("agent.json");
    WriteTestFile(path, c.file);
    ErrorOr<Config> cfg = Load(path);
    ASSERT_FALSE(cfg.has_value()) << c.name;
    EXPECT_EQ(cfg.error().message(), c.want) << c.name;
  }

  // A missing file fails in the read step, before any decoding. The message names the path, and
  // HasErrno still finds ENOENT in the returned error.
  ErrorOr<Config> missing = Load(dir.Join("absent.json"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "open " + dir.Join("absent.json") + ": no such file or directory");
  EXPECT_TRUE(HasErrno(missing.error(), ENOENT));
}

// A file holding only api_url and an unknown key saves as the keys every file has: an empty server
// key, null for the absent allowlist, the defaulted intervals and dry_run false. The unknown key
// is dropped, and no newline follows the closing brace.
TEST(ConfigSaveTest, MinimalRecordExactBytes) {
  ScopedTempDir dir;
  const std::string path = dir.Join("agent.json");
  WriteTestFile(path, R"({"api_url":"https://m/x","unknown":1})", 0600);
  ErrorOr<Config> cfg = Load(path);
  ASSERT_TRUE(cfg.has_value());
  ASSERT_TRUE(Save(path, *cfg));
  EXPECT_EQ(ReadTestFile(path),
            "{\n"
            "  \"api_url\": \"https://m/x\",\n"
            "  \"server_public_key_b64\": \"\",\n"
            "  \"allowed_packages\": null,\n"
            "  \"heartbeat_seconds\": 60,\n"
            "  \"poll_seconds\": 15,\n"
            "  \"dry_run\": false\n"
            "}");
}

TEST(ConfigSaveTest, FullRecordExactBytesAndReadsBack) {
  ScopedTempDir dir;
  const std::string path = dir.Join("agent.json");
  const Config full = fullConfig();
  ASSERT_TRUE(Save(path, full));
  const std::string text = ReadTestFile(path);
  EXPECT_EQ(text,
            "{\n"
            "  \"api_url\": \"https://mgmt.example/api?org=1\\u0026x=\\u003cy\\u003e\",\n"
            "  \"enrollment_id\": \"enr-1\",\n"
            "  \"enrollment_code\": \"ABCD-1234\",\n"
            "  \"enrollment_expires_at\": \"2031-01-02T03:04:05Z\",\n"
            "  \"device_id\": \"dev-\\\"7\\\"\",\n"
            "  \"device_secret\": \"s3cr\\\\t\",\n"
            "  \"server_public_key_b64\": \"MCowBQYDK2VwAyEA/+==\",\n"
            "  \"allowed_packages\": [\n"
            "    \"vim\",\n"
            "    \"caf\xc3\xa9\"\n"
            "  ],\n"
            "  \"heartbeat_seconds\": -5,\n"
            "  \"poll_seconds\": 9223372036854775807,\n"
            "  \"dry_run\": true\n"
            "}");
  // Checking the last byte shows that Save appends no newline after the closing brace.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '}');

  // Reading the saved file back must restore every field, including the negative heartbeat and the
  // maximal poll interval.
  ErrorOr<Config> back = Load(path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->APIURL, full.APIURL);
  EXPECT_EQ(back->EnrollmentID, full.EnrollmentID);
  EXPECT_EQ(back->EnrollmentCode, full.EnrollmentCode);
  EXPECT_EQ(back->EnrollmentExpiry, full.EnrollmentExpiry);
  EXPECT_EQ(back->DeviceID, full.DeviceID);
  EXPECT_EQ(back->DeviceSecret, full.DeviceSecret);
  EXPECT_EQ(back->ServerPublicKey, full.ServerPublicKey);
  EXPECT_EQ(back->AllowedPackages, full.AllowedPackages);
  EXPECT_EQ(back->HeartbeatSeconds, full.HeartbeatSeconds);
  EXPECT_EQ(back->PollSeconds, full.PollSeconds);
  EXPECT_EQ(back->DryRun, full.DryRun);
  EXPECT_TRUE(back->Enrolled());
}

// The trust lists load whatever their key order and case, and they are saved directly after
// server_public_key_b64.
TEST(ConfigSaveTest, TrustSettingsFollowTheServerKeyAndEmptyOnesAreLeftOut) {
  ScopedTempDir dir;
  const std::string path = dir.Join("agent.json");
  WriteTestFile(path,
                R"({"api_url":"https://m","api_tls_pins":["sha256//p1","sha256//p2"],)"
                R"("Additional_Server_Public_Keys_B64":["k2"],"server_public_key_b64":"k1"})");
  ErrorOr<Config> cfg = Load(path);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->AdditionalServerPublicKeys, std::vector<std::string>{"k2"});
  EXPECT_EQ(cfg->APITLSPins, (std::vector<std::string>{"sha256//p1", "sha256//p2"}));
  ASSERT_TRUE(Save(path, *cfg));
  EXPECT_EQ(ReadTestFile(path),
            "{\n"
            "  \"api_url\": \"https://m\",\n"
            "  \"server_public_key_b64\": \"k1\",\n"
            "  \"additional_server_public_keys_b64\": [\n"
            "    \"k2\"\n"
            "  ],\n"
            "  \"api_tls_pins\": [\n"
            "    \"sha256//p1\",\n"
            "    \"sha256//p2\"\n"
            "  ],\n"
            "  \"allowed_packages\": null,\n"
            "  \"heartbeat_seconds\": 60,\n"
            "  \"poll_seconds\": 15,\n"
            "  \"dry_run\": false\n"
            "}");

  // Empty or null lists are not written back at all: such a file saves as one without them.
  WriteTestFile(path, R"({"api_url":"https://m","additional_server_public_keys_b64":[],)"
                      R"("api_tls_pins":null})");
  // An empty [] and a null both end up as an empty vector in Config, because Parse turns a list
  // that was never set into an empty one.
  cfg = Load(path);
  ASSERT_TRUE(cfg.has_value());
  ASSERT_TRUE(Save(path, *cfg));
  EXPECT_EQ(ReadTestFile(path).find("additional"), std::string::npos);
  EXPECT_EQ(ReadTestFile(path).find("pins"), std::string::npos);
}

// release_public_keys_b64 is saved after dry_run, the last key every file has, even though the
// file read lists it first.
TEST(ConfigSaveTest, ReleaseKeysComeLastAndAreLeftOutWhenEmpty) {
  ScopedTempDir dir;
  const std::string path = dir.Join("agent.json");
  WriteTestFile(path, R"({"release_public_keys_b64":["r1","r2"],"api_url":"https://m"})");
  ErrorOr<Config> cfg = Load(path);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->ReleasePublicKeys, (std::vector<std::string>{"r1", "r2"}));
  ASSERT_TRUE(Save(path, *cfg));
  EXPECT_EQ(ReadTestFile(path),
            "{\n"
            "  \"api_url\": \"https://m\",\n"
            "  \"server_public_key_b64\": \"\",\n"
            "  \"allowed_packages\": null,\n"
            "  \"heartbeat_seconds\": 60,\n"
            "  \"poll_seconds\": 15,\n"
            "  \"dry_run\": false,\n"
            "  \"release_public_keys_b64\": [\n"
            "    \"r1\",\n"
            "    \"r2\"\n"
            "  ]\n"
            "}");

  // The empty list and null are both tried; neither leaves any release key in the saved file.
  for (const char* empty : {"[]", "null"}) {
    WriteTestFile(
        path, std::string(R"({"api_url":"https://m","release_public_keys_b64":)") + empty + "}");
    cfg = Load(path);
    ASSERT_TRUE(cfg.has_value()) << empty;
    ASSERT_TRUE(Save(path, *cfg));
    EXPECT_EQ(ReadTestFile(path).find("release"), std::string::npos) << empty;
  }
  // A single text where the list belongs fails to decode instead of being read as a one-element
  // list.
  WriteTestFile(path, R"({"api_url":"https://m","release_public_keys_b64":"r1"})");
  EXPECT_FALSE(Load(path).has_value()) << "a text where a list belongs";
}

// The five rhythm settings are saved after dry_run in a fixed order, whatever order the file uses;
// false, 0 and null leave them out entirely.
TEST(ConfigSaveTest, RhythmSettingsComeLastAndOffOnesAreLeftOut) {
  ScopedTempDir dir;
  const std::string path = dir.Join("agent.json");
  // The saved head shared by every case. heartbeat_seconds is 300 in every file so it is not
  // defaulted, and the head ends without a comma because each saved_tail supplies what follows
  // dry_run.
  const std::string spec_keys =
      "{\n"
      "  \"api_url\": \"https://m\",\n"
      "  \"server_public_key_b64\": \"\",\n"
      "  \"allowed_packages\": null,\n"
      "  \"heartbeat_seconds\": 300,\n"
      "  \"poll_seconds\": 15,\n"
      "  \"dry_run\": false";
  static const struct {
    const char* name;
    const char* file;
    const char* saved_tail;  // what follows the keys every configuration has
  } cases[] = {
      {.name = "all on",
       .file =
           R"({"use_heartbeat_seconds":true,"backoff":true,"poll_jitter_percent":20,)"
           R"("splay_seconds":60,"retry_results":true,"api_url":"https://m","heartbeat_seconds":300})",
       .saved_tail = ",\n"
                     "  \"retry_results\": true,\n"
                     "  \"splay_seconds\": 60,\n"
                     "  \"poll_jitter_percent\": 20,\n"
                     "  \"backoff\": true,\n"
                     "  \"use_heartbeat_seconds\": true\n"
                     "}"},
      {.name = "all off",
       .file = R"({"api_url":"https://m","heartbeat_seconds":300,"retry_results":false,)"
               R"("splay_seconds":0,"poll_jitter_percent":null,"backoff":false,)"
               R"("use_heartbeat_seconds":false})",
       .saved_tail = "\n}"},
      {.name = "a negative value is kept for the service to refuse",
       .file = R"({"api_url":"https://m","heartbeat_seconds":300,"Splay_Seconds":-1})",
       .saved_tail = ",\n  \"splay_seconds\": -1\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteTestFile(path, c.file);
    ErrorOr<Config> cfg = Load(path);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    ASSERT_TRUE(Save(path, *cfg));
    EXPECT_EQ(ReadTestFile(path), spec_keys + c.saved_tail);
  }
  // The last case's file is still on disk, so reloading it shows that the negative splay survives
  // a save followed by a load.
  ErrorOr<Config> on = Load(path);
  ASSERT_TRUE(on.has_value());
  EXPECT_EQ(on->SplaySeconds, -1);

  // A text where a bool belongs fails to decode, for the rhythm settings as for the older keys.
  WriteTestFile(path, R"({"api_url":"https://m","backoff":"yes"})");
  EXPECT_FALSE(Load(path).has_value()) << "a setting of the wrong type is refused like any other";
}

// Keys() is what the loader reads: every key a saved file holds is among them, in the same order,
// with the type it is written in; and the key Parse needs is the first.
TEST(ConfigTest, KeysCoverEverySavedKeyInOrder) {
  ScopedTempDir dir;
  const std::string path = dir.Join("agent.json");
  // Adding the two lists makes the saved file hold those keys too, so they are also checked
  // against Keys.
  Config full = fullConfig();
  full.AdditionalServerPublicKeys = {"k2"};
  full.APITLSPins = {"sha256//p"};
  ASSERT_TRUE(Save(path, full));
  const std::string text = ReadTestFile(path);
  ErrorOr<json::Document> doc = json::ParseDocument(text, /*whole=*/true);
  ASSERT_TRUE(doc);

  const std::vector<json::FieldInfo> keys = Keys();
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys.front().key, "api_url");
  size_t previous = 0;
  // The loop walks the parsed document's indexes: 0 is the root object, Next(0) bounds its
  // entries, k is a key, k + 1 its value, and Next(k + 1) moves on to the following key.
  for (size_t k = 1; k < doc->Next(0); k = doc->Next(k + 1)) {
    const std::string key = doc->String(k);
    std::optional<size_t> i = json::MatchKey(keys, key);
    ASSERT_TRUE(i.has_value()) << key;
    EXPECT_EQ(keys[*i].key, key);
    // The matched positions must never decrease, so the saved key order follows the order in which
    // Keys lists the keys.
    EXPECT_GE(*i, previous) << key;
    previous = *i;
    // Each saved value's JSON type must agree with the type that Keys reports for its key.
    EXPECT_FALSE(json::FindMismatch(*doc, k + 1, keys[*i].type)) << key;
  }
}

// Parse gives the same defaults and errors as Load, without a file.
TEST(ConfigLoadTest, ParseIsLoadOfTheText) {
  EXPECT_EQ(Parse(R"({"api_url":"https://m","poll_seconds":0})")->PollSeconds, 15);
  EXPECT_EQ(Parse(R"({"poll_seconds":5})").error().message(), "api_url is required");
  // Offset 23 counts from the opening brace at 0: the trailing comma is at 22, so the closing
  // brace after it is at 23.
  EXPECT_EQ(Parse(R"({"api_url":"https://m",})").error().message(),
            "json: invalid character '}' at offset 23");
}

// An engaged but empty allowlist is written as [] rather than null and reads back as an empty
// vector, unlike an absent one.
TEST(ConfigSaveTest, EmptyAllowlistStaysEmptyList) {
  ScopedTempDir dir;
  const std::string path = dir.Join("agent.json");
  Config c;
  c.APIURL = "https://m";
  c.AllowedPackages = std::vector<std::string>{};
  ASSERT_TRUE(Save(path, c));
  // The search includes the indentation and the trailing comma, so it matches only the exact line
  // holding [] between its neighbours.
  EXPECT_NE(ReadTestFile(path).find("\n  \"allowed_packages\": [],\n"), std::string::npos);
  ErrorOr<Config> back = Load(path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->AllowedPackages, std::vector<std::string>{});
}

// The expected modes follow Save's rules. A new file gets 0600 less the umask, so 0277 leaves
// 0400. An existing file keeps its mode whatever the umask. With a secret the group and other bits
// are cleared: 0755 becomes 0700, 0644 becomes 0600, and 0400 is unchanged.
TEST(ConfigSaveTest, FileModes) {
  static const struct {
    const char* name;
    std::optional<mode_t> existing;  // nullopt: no file yet
    bool secret;
    mode_t umask;
    mode_t want;
  } cases[] = {
      {.name = "new", .existing = std::nullopt, .secret = false, .umask = 022, .want = 0600},
      {.name = "new with secret",
       .existing = std::nullopt,
       .secret = true,
       .umask = 022,
       .want = 0600},
      {.name = "new under umask 0277",
       .existing = std::nullopt,
       .secret = false,
       .umask = 0277,
       .want = 0400},
      {.name = "0644 kept", .existing = 0644, .secret = false, .umask = 022, .want = 0644},
      {.name = "0700 kept", .existing = 0700, .secret = false, .umask = 022, .want = 0700},
      {.name = "0600 kept", .existing = 0600, .secret = false, .umask = 077, .want = 0600},
      {.name = "0644 with secret", .existing = 0644, .secret = true, .umask = 022, .want = 0600},
      {.name = "0755 with secret", .existing = 0755, .secret = true, .umask = 022, .want = 0700},
      {.name = "0400 with secret", .existing = 0400, .secret = true, .umask = 022, .want = 0400},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh directory, so a file exists beforehand only when the case wrote one.
    ScopedTempDir dir;
    const std::string path = dir.Join("agent.json");
    if (c.existing) WriteTestFile(path, "{\"api_url\":\"old\"}", *c.existing);
    Config cfg;
    cfg.APIURL = "https://m";
    if (c.secret) {
      cfg.DeviceID = "d";
      cfg.DeviceSecret = "s";
    }
    {
      // The umask is set only within this block, around the Save call.
      ScopedUmask mask(c.umask);
      ASSERT_TRUE(Save(path, cfg)) << c.name;
    }
    EXPECT_EQ(ModeOf(path), c.want) << c.name;
    EXPECT_EQ(ReadTestFile(path).substr(0, 24), "{\n  \"api_url\": \"https://") << c.name;
    // Nothing but the file is left in the directory.
    int entries = 0;
    // Any temporary or recovery file left by the replacement would show up here as a second entry.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      EXPECT_EQ(e.path().filename(), "agent.json") << c.name;
      ++entries;
    }
    EXPECT_EQ(entries, 1) << c.name;
  }
}

TEST(ConfigSaveTest, ExistingOwnerKept) {
  // Only root can give a file another owner, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  ScopedTempDir dir;
  const std::string path = dir.Join("agent.json");
  WriteTestFile(path, "{}", 0640);
  // An owner and group other than the process's show whether the replacement keeps the existing
  // file's uid and gid.
  ASSERT_EQ(::chown(path.c_str(), 4321, 4322), 0);
  Config cfg;
  cfg.APIURL = "https://m";
  ASSERT_TRUE(Save(path, cfg));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
  // Masking with 07777 keeps the permission bits together with setuid, setgid and sticky, so the
  // mode 0640 must come back exactly, with no secret to clear any of its bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(ConfigSaveTest, CreatesMissingDirectoriesAndLeavesExistingOnes) {
  ScopedTempDir dir;
  // Setting the temporary directory's mode to a known 0755 lets the later check show that Save
  // left the existing directory alone.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string path = dir.Join("etc/velm-corvane/agent.json");
  Config cfg;
  cfg.APIURL = "https://m";
  {
    ScopedUmask mask(022);
    // Both etc and etc/velm-corvane are missing at this point, so Save has to create them.
    ASSERT_TRUE(Save(path, cfg));
  }
  // 0700 under umask 022 stays 0700 for each created directory.
  EXPECT_EQ(ModeOf(dir.Join("etc")), 0700);
  EXPECT_EQ(ModeOf(dir.Join("etc/velm-corvane")), 0700);
  EXPECT_EQ(ModeOf(dir.path()), 0755);
  EXPECT_EQ(ModeOf(path), 0600);
}

TEST(ConfigSaveTest, SymbolicLinkSurvivesAndItsTargetIsReplaced) {
  ScopedTempDir dir;
  ASSERT_EQ(::mkdir(dir.Join("real").c_str(), 0700), 0);
  const std::string target = dir.Join("real/agent.json");
  const std::string link = dir.Join("agent.json");
  WriteTestFile(target, "{\"api_url\":\"old\"}", 0644);
  // The link is relative, so it resolves against the directory of the link itself.
  ASSERT_EQ(::symlink("real/agent.json", link.c_str()), 0);
  Config cfg;
  cfg.APIURL = "https://new";
  ASSERT_TRUE(Save(link, cfg));
  struct stat st;
  // lstat does not follow the link, so S_ISLNK shows that the link itself is still in place after
  // the save.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // The target keeps its existing 0644 because the config holds no secret.
  EXPECT_EQ(ModeOf(target), 0644);
  ErrorOr<Config> back = Load(target);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->APIURL, "https://new");
}

TEST(ConfigSaveTest, FailureLeavesNothingBehind) {
  ScopedTempDir dir;
  // A regular file stands where a directory of the path must be.
  WriteTestFile(dir.Join("file"), "x");
  Config cfg;
  cfg.APIURL = "https://m";
  // Save must fail here.
  Status st = Save(dir.Join("file/agent.json"), cfg);
  ASSERT_FALSE(st.has_value());
  // The failure message must name the blocking file.
  EXPECT_NE(st.error().message().find(dir.Join("file")), std::string::npos) << st.error().message();
  // The blocking file's content must be left as it was.
  EXPECT_EQ(ReadTestFile(dir.Join("file")), "x");
}

// The four opt-in settings are saved after everything else. This record never passed through Load,
// so the intervals are written as their raw 0 rather than the defaults.
TEST(ConfigSaveTest, OptInSettingsFollowEverythingElseAndAreLeftOutWhenOff) {
  ScopedTempDir dir;
  const std::string path = dir.Join("agent.json");
  Config c;
  c.APIURL = "https://m";
  c.MetricsTextfile = "/var/lib/prometheus/node-exporter/velm.prom";
  c.RebootWarningMinutes = 1440;
  c.LogCommands = true;
  c.AptLockTimeoutSeconds = 1;
  ASSERT_TRUE(Save(path, c));
  EXPECT_EQ(ReadTestFile(path),
            "{\n  \"api_url\": \"https://m\",\n  \"server_public_key_b64\": \"\",\n"
            "  \"allowed_packages\": null,\n  \"heartbeat_seconds\": 0,\n  \"poll_seconds\": 0,\n"
            "  \"dry_run\": false,\n"
            "  \"metrics_textfile\": \"/var/lib/prometheus/node-exporter/velm.prom\",\n"
            "  \"reboot_warning_minutes\": 1440,\n  \"log_commands\": true,\n"
            "  \"apt_lock_timeout_seconds\": 1\n}");
  // 1440 and 1 are the upper and lower edges of their ranges, so Load accepts them.
  ErrorOr<Config> back = Load(path);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->MetricsTextfile, c.MetricsTextfile);
  EXPECT_EQ(back->RebootWarningMinutes, 1440);
  EXPECT_TRUE(back->LogCommands);
  EXPECT_EQ(back->AptLockTimeoutSeconds, 1);

  // Written as 0 or false they are off, and gone from the next save.
  WriteTestFile(path, R"({"api_url":"https://m","metrics_textfile":"","reboot_warning_minutes":0,)"
                      R"("log_commands":false,"apt_lock_timeout_seconds":0})");
  // Zero, false and "" all count as off, so this load succeeds and the save below leaves all four
  // keys out.
  back = Load(path);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  ASSERT_TRUE(Save(path, *back));
  EXPECT_EQ(ReadTestFile(path).find("reboot"), std::string::npos);
  EXPECT_EQ(ReadTestFile(path).find("log_commands"), std::string::npos);
  EXPECT_EQ(ReadTestFile(path).find("apt_lock"), std::string::npos);
  EXPECT_EQ(ReadTestFile(path).find("metrics"), std::string::npos);
}

// Enrolled needs both the id and the secret non-empty; the cases try all four combinations of
// empty and set.
TEST(ConfigTest, EnrolledNeedsDeviceIdAndSecret) {
  static const struct {
    const char* id;
    const char* secret;
    bool want;
  } cases[] = {{.id = "", .secret = "", .want = false},
               {.id = "d", .secret = "", .want = false},
               {.id = "", .secret = "s", .want = false},
               {.id = "d", .secret = "s", .want = true}};
  for (const auto& c : cases) {
    Config cfg;
    cfg.DeviceID = c.id;
    cfg.DeviceSecret = c.secret;
    EXPECT_EQ(cfg.Enrolled(), c.want) << c.id << "/" << c.secret;
  }
}

}  // namespace
}  // namespace velm::config
