#include "internal/config/config.h"

#include "internal/json/json_reader.h"
#include "internal/json/json_writer.h"
#include "internal/platform/files.h"

namespace velm::config {
namespace {

constexpr int64_t kDefaultHeartbeatSeconds = 60;
constexpr int64_t kDefaultPollSeconds = 15;

// Permission bits a file holding the device secret may not keep: group and other.
constexpr mode_t kSecretClearedBits = 077;

void writeText(json::Writer& w, std::string_view key, const std::string& value,
               bool omit_empty = false) {
  if (omit_empty && value.empty()) return;
  w.Member(key, value);
}

void writeTrue(json::Writer& w, std::string_view key, bool value) {
  if (!value) return;
  w.Member(key, true);
}

void writeNonZero(json::Writer& w, std::string_view key, int64_t value) {
  if (value == 0) return;
  w.Member(key, value);
}

void writeTextList(json::Writer& w, std::string_view key, const std::vector<std::string>& list) {
  if (list.empty()) return;
  w.Key(key);
  w.StringList(list);
}

// 0 means the setting is off; anything else must lie within [low, high].
Status checkRange(std::string_view key, int64_t value, int64_t low, int64_t high) {
  if (value == 0 || (value >= low && value <= high)) return {};
  // Worded as the rhythm settings' checks are.
  return std::unexpected(Error(std::string(key) + " must be from " + std::to_string(low) + " to " +
                               std::to_string(high) + ", got " + std::to_string(value)));
}

// The record as the reader fills it: lists that the written file leaves out when empty are
// optional here, so that an absent or null key reads as an empty list.
struct Reading {
  Config config;
  std::optional<std::vector<std::string>> additional_keys, pins, release_keys;
};

// Every key of the file, for Load and for Keys: one registration, so a key added here is read,
// described and checked alike.
void registerFields(json::ObjectReader& r, Reading& d) {
  Config& c = d.config;
  r.Text("api_url", &c.APIURL);
  r.Text("enrollment_id", &c.EnrollmentID);
  r.Text("enrollment_code", &c.EnrollmentCode);
  r.Text("enrollment_expires_at", &c.EnrollmentExpiry);
  r.Text("device_id", &c.DeviceID);
  r.Text("device_secret", &c.DeviceSecret);
  r.Text("server_public_key_b64", &c.ServerPublicKey);
  r.TextList("additional_server_public_keys_b64", &d.additional_keys);
  r.TextList("api_tls_pins", &d.pins);
  r.TextList("allowed_packages", &c.AllowedPackages);
  r.Int("heartbeat_seconds", &c.HeartbeatSeconds);
  r.Int("poll_seconds", &c.PollSeconds);
  r.Bool("dry_run", &c.DryRun);
  r.Bool("retry_results", &c.RetryResults);
  r.Int("splay_seconds", &c.SplaySeconds);
  r.Int("poll_jitter_percent", &c.PollJitterPercent);
  r.Bool("backoff", &c.Backoff);
  r.Bool("use_heartbeat_seconds", &c.UseHeartbeatSeconds);
  r.TextList("release_public_keys_b64", &d.release_keys);
  r.Text("metrics_textfile", &c.MetricsTextfile);
  r.Int("reboot_warning_minutes", &c.RebootWarningMinutes);
  r.Bool("log_commands", &c.LogCommands);
  r.Int("apt_lock_timeout_seconds", &c.AptLockTimeoutSeconds);
}

ErrorOr<std::string> encode(const Config& c) {
  json::Writer w(json::Writer::Style::kIndented);
  w.BeginObject();
  writeText(w, "api_url", c.APIURL);
  writeText(w, "enrollment_id", c.EnrollmentID, /*omit_empty=*/true);
  writeText(w, "enrollment_code", c.EnrollmentCode, /*omit_empty=*/true);
  writeText(w, "enrollment_expires_at", c.EnrollmentExpiry, /*omit_empty=*/true);
  writeText(w, "device_id", c.DeviceID, /*omit_empty=*/true);
  writeText(w, "device_secret", c.DeviceSecret, /*omit_empty=*/true);
  writeText(w, "server_public_key_b64", c.ServerPublicKey);
  writeTextList(w, "additional_server_public_keys_b64", c.AdditionalServerPublicKeys);
  writeTextList(w, "api_tls_pins", c.APITLSPins);
  w.Key("allowed_packages");
  w.StringList(c.AllowedPackages);
  w.Member("heartbeat_seconds", c.HeartbeatSeconds);
  w.Member("poll_seconds", c.PollSeconds);
  w.Member("dry_run", c.DryRun);
  writeTrue(w, "retry_results", c.RetryResults);
  writeNonZero(w, "splay_seconds", c.SplaySeconds);
  writeNonZero(w, "poll_jitter_percent", c.PollJitterPercent);
  writeTrue(w, "backoff", c.Backoff);
  writeTrue(w, "use_heartbeat_seconds", c.UseHeartbeatSeconds);
  writeTextList(w, "release_public_keys_b64", c.ReleasePublicKeys);
  writeText(w, "metrics_textfile", c.MetricsTextfile, /*omit_empty=*/true);
  writeNonZero(w, "reboot_warning_minutes", c.RebootWarningMinutes);
  writeTrue(w, "log_commands", c.LogCommands);
  writeNonZero(w, "apt_lock_timeout_seconds", c.AptLockTimeoutSeconds);
  w.EndObject();
  return w.Finish();
}

}  // namespace

ErrorOr<Config> Load(const std::string& path, const std::string& recovery_dir) {
  ErrorOr<std::string> text = ReadReplacedFile(path, recovery_dir);
  if (!text) return std::unexpected(text.error());
  return Parse(*text);
}

ErrorOr<Config> Parse(std::string_view text) {
  Reading d;
  Status decoded = json::Decode(text, [&](json::ObjectReader& r) { registerFields(r, d); });
  if (!decoded) return std::unexpected(decoded.error());
  Config& c = d.config;
  c.AdditionalServerPublicKeys = std::move(d.additional_keys).value_or(std::vector<std::string>{});
  c.APITLSPins = std::move(d.pins).value_or(std::vector<std::string>{});
  c.ReleasePublicKeys = std::move(d.release_keys).value_or(std::vector<std::string>{});

  if (c.APIURL.empty()) return std::unexpected(Error("api_url is required"));
  if (Status ok = checkRange("reboot_warning_minutes", c.RebootWarningMinutes, 1, 1440); !ok) {
    return std::unexpected(ok.error());
  }
  if (Status ok = checkRange("apt_lock_timeout_seconds", c.AptLockTimeoutSeconds, 1, 3600); !ok) {
    return std::unexpected(ok.error());
  }
  // Only an exact 0 (missing, null or written as 0) means "not set"; the main loop guards
  // against intervals it cannot use.
  if (c.HeartbeatSeconds == 0) c.HeartbeatSeconds = kDefaultHeartbeatSeconds;
  if (c.PollSeconds == 0) c.PollSeconds = kDefaultPollSeconds;
  return std::move(c);
}

std::vector<json::FieldInfo> Keys() {
  Reading unused;
  return json::RegisteredFields([&](json::ObjectReader& r) { registerFields(r, unused); });
}

Status Save(const std::string& path, const Config& config, const std::string& recovery_dir) {
  if (Status st = MakeDirs(DirName(path), 0700); !st) return st;

  ErrorOr<std::string> bytes = encode(config);
  if (!bytes) return std::unexpected(bytes.error());

  ReplaceOptions options;
  options.new_file_mode = 0600;
  options.keep_existing_mode = true;
  // A secret must not stay readable by others just because an administrator once made the file
  // world-readable.
  if (!config.DeviceSecret.empty()) options.clear_mode_bits = kSecretClearedBits;
  options.recovery_dir = recovery_dir;
  return ReplaceFile(path, *bytes, options);
}

}  // namespace velm::config
