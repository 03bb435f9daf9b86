// The agent's configuration file: settings written by the administrator (server address and key,
// package allowlist, poll interval, dry-run) and the enrollment progress and device credentials
// written back by the agent.
//
//   ErrorOr<config::Config> cfg = config::Load("/etc/velm-corvane/agent.json");
//   if (!cfg) return std::unexpected(cfg.error());
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/json/json_reader.h"
#include "internal/platform/error.h"

namespace velm::config {

// Where the service reads its configuration unless -config names another file. The security
// report judges this file's mode whatever file a process was started with.
inline constexpr std::string_view kDefaultPath = "/etc/velm-corvane/agent.json";

// Field order is the key order of the written file.
struct Config {
  std::string APIURL;            // "api_url", required
  std::string EnrollmentID;      // "enrollment_id", left out when empty
  std::string EnrollmentCode;    // "enrollment_code", left out when empty
  std::string EnrollmentExpiry;  // "enrollment_expires_at", left out when empty; never parsed
  std::string DeviceID;          // "device_id", left out when empty
  std::string DeviceSecret;      // "device_secret", left out when empty
  std::string ServerPublicKey;   // "server_public_key_b64", standard Base64, not examined here
  // "additional_server_public_keys_b64": further keys whose signatures are accepted, for a
  // rotation of the server's signing key; left out when empty. Not examined here.
  std::vector<std::string> AdditionalServerPublicKeys;
  // "api_tls_pins": "sha256//<Base64 of the SHA-256 of a SubjectPublicKeyInfo>" texts; when any is
  // given, the management server's TLS key must match one of them. Left out when empty; not
  // examined here.
  std::vector<std::string> APITLSPins;
  // "allowed_packages": absent in the file read gives no list (written back as null); a present
  // empty list stays [].
  std::optional<std::vector<std::string>> AllowedPackages;
  // "heartbeat_seconds"; read, defaulted, written back; the heartbeat's period only with
  // UseHeartbeatSeconds
  int64_t HeartbeatSeconds = 0;
  int64_t PollSeconds = 0;  // "poll_seconds"; seconds between cycles
  bool DryRun = false;      // "dry_run"
  // Opt-in settings for fleets; each is left out of the written file when false or 0, and not
  // examined here (the service checks the ranges at start).
  bool RetryResults = false;         // "retry_results": failed result posts kept and sent again
  int64_t SplaySeconds = 0;          // "splay_seconds": random delay of the first cycle
  int64_t PollJitterPercent = 0;     // "poll_jitter_percent": random share of each wait
  bool Backoff = false;              // "backoff": longer waits while the server fails
  bool UseHeartbeatSeconds = false;  // "use_heartbeat_seconds": heartbeats on their own period
  // "release_public_keys_b64": Ed25519 keys (standard Base64) of which one must have signed the
  // release manifest before a reinstall uses it; empty: the manifest is trusted on TLS alone, as
  // without the setting. Left out when empty; not examined here.
  std::vector<std::string> ReleasePublicKeys;
  // The settings below are off when absent (0, false or empty) and are then left out of the file.
  // "metrics_textfile": where each cycle's metrics are written in the Prometheus text format.
  std::string MetricsTextfile;
  // "reboot_warning_minutes", 1-1440: REBOOT warns logged-in users and waits this long.
  int64_t RebootWarningMinutes = 0;
  // "log_commands": one log line per handled command and per failed result post.
  bool LogCommands = false;
  // "apt_lock_timeout_seconds", 1-3600: how long every apt-get run waits for the dpkg lock.
  int64_t AptLockTimeoutSeconds = 0;

  // True exactly when both the device id and the device secret are non-empty.
  bool Enrolled() const { return !DeviceID.empty() && !DeviceSecret.empty(); }
};

// Reads and decodes the file at `path`, as saved by Save with the same `recovery_dir` (an
// interrupted in-place save is finished first; see ReadReplacedFile). Keys match exactly, else
// by Unicode simple case folding (the JSON reader's rule); unknown keys are ignored.
// HeartbeatSeconds 0 becomes 60 and PollSeconds 0 becomes 15; other values, negative ones included,
// stay as read. Errors: the file read error unchanged ("open PATH: reason"), the JSON reader's
// error unchanged, "api_url is required" when APIURL is empty, or "reboot_warning_minutes must be
// from 1 to 1440, got N" and the same for "apt_lock_timeout_seconds" (1 to 3600) when one of those
// is set outside its range.
[[nodiscard]] ErrorOr<Config> Load(const std::string& path, const std::string& recovery_dir = "");

// Load without the reading: decodes and checks the text of a configuration file. The same errors,
// but for the file's own.
[[nodiscard]] ErrorOr<Config> Parse(std::string_view text);

// Every key Load reads, with its JSON type, in the order of the written file's keys.
[[nodiscard]] std::vector<json::FieldInfo> Keys();

// Writes `config` to `path` in the indented JSON form, without a trailing newline. Missing
// directories of the path are created with mode 0700 (reduced by the umask). The file is replaced
// crash-safely by ReplaceFile: a temporary file beside the target renamed over it, or, for a file
// that cannot be replaced so (bind-mounted, or in a directory that takes no new file), a rewrite
// in place whose recovery copy goes beside it or else into `recovery_dir`. A symbolic link at
// `path` is followed so that the link survives. A new file gets mode 0600 (reduced by the
// umask); an existing file keeps its mode and owner, except that a file holding a non-empty
// device secret never keeps group or other permission bits. Errors of the directory creation or
// the replacement are returned unchanged.
[[nodiscard]] Status Save(const std::string& path, const Config& config,
                          const std::string& recovery_dir = "");

}  // namespace velm::config
