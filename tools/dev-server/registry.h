// What the development server knows: pending enrollments, claimed devices with their secrets,
// queued signed commands, the last heartbeat and every result. Held in memory only (the signing
// key is the one thing kept on disk), guarded by one mutex because the HTTP server answers from
// several threads. Times are Unix seconds passed in by the caller.
//
//   Registry registry(std::move(key), Settings{.auto_claim = true});
//   auto ticket = registry.RequestEnrollment(public_key_b64, "host-1", now);
//   auto claim = registry.Claim(ticket->code, now);
//   auto command =
//       registry.QueueCommand({.device_id = claim->device_id, .action = "HEALTH_CHECK"}, now);
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/crypto/signature.h"
#include "tools/dev-server/server_key.h"

namespace velm::devserver {

struct Settings {
  bool auto_claim = false;            // claim every enrollment as soon as it is requested
  int64_t code_ttl_seconds = 3600;    // registration codes expire after this long
  int64_t command_ttl_seconds = 300;  // default lifetime of a queued command
  std::string organization = "Development";
  std::string site = "Local";
};

// A refused request: the HTTP status to answer with and a short reason for the reply body.
struct Refusal {
  int status;
  std::string reason;
};
template <typename T>
using Answer = std::expected<T, Refusal>;

struct EnrollmentTicket {
  std::string enrollment_id;
  std::string code;        // "ABCD-EFGH"
  std::string expires_at;  // RFC 3339, UTC
};

// The reply to an enrollment status query; credentials only when status is "claimed".
struct Activation {
  std::string status;  // "pending", "expired" or "claimed"
  std::string device_id, device_secret, organization, site, device_name;
};

struct ClaimedDevice {
  std::string device_id;
  std::string device_name;
};

// The parts of a heartbeat snapshot worth showing to a developer.
struct HeartbeatSummary {
  std::string hostname, os, kernel, corvane_version, agent_version, collected_at;
  int64_t uptime_seconds = 0, memory_total_mb = 0, memory_used_mb = 0;
  int64_t failed_service_count = 0, critical_event_count_24h = 0, crash_count_24h = 0;
  std::string security_status;
  int64_t finding_count = 0;
};

struct CommandRequest {
  std::string device_id, action, package_name, package_version, payload_hash;
  int64_t expires_in_seconds = 0;  // 0: the server's default lifetime
};

struct ResultRecord {
  std::string command_id, action, status, output, error;
  int64_t received_at = 0;
};

struct DeviceView {
  std::string device_id, device_name, public_key, organization, site;
  int64_t enrolled_at = 0, heartbeat_count = 0, last_heartbeat_at = 0;
  std::optional<HeartbeatSummary> last_heartbeat;
  std::vector<crypto::SignedCommand> queued;
  std::vector<ResultRecord> results;
};

// A planned failure of the result endpoint (POST /admin/fail-results), so that tests, the demo and
// fleet runs can watch agents cope with results that do not get through. It lasts for `seconds`
// from when it was set and for `count` result posts, whichever ends first; a limit of 0 does not
// limit. Both 0 ends a planned failure.
struct ResultFailure {
  int status = 503;         // the answer to a failed result post, 400 to 599
  std::string retry_after;  // sent as Retry-After when not empty
  int64_t seconds = 0;
  int64_t count = 0;
};

struct EnrollmentView {
  std::string enrollment_id, code, expires_at, hostname, device_id;  // device_id once claimed
};

struct Overview {
  std::vector<DeviceView> devices;          // in the order they were claimed
  std::vector<EnrollmentView> enrollments;  // in the order they were requested
};

class Registry {
 public:
  Registry(ServerKey key, Settings settings);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Opens an enrollment for a device key (non-empty, else 400). With auto_claim it is claimed at
  // once, so the agent's first status query already returns its credentials.
  Answer<EnrollmentTicket> RequestEnrollment(std::string_view public_key, std::string_view hostname,
                                             int64_t now);

  // The state of an enrollment. 404 for an unknown id; 403 when the public key is not the one
  // the enrollment was opened with (so an eavesdropped id alone yields no credentials).
  Answer<Activation> EnrollmentStatus(std::string_view enrollment_id, std::string_view public_key,
                                      int64_t now);

  // Claims the enrollment whose code is `code` (letter case ignored) and issues a device id and a
  // random secret. 404 unknown code, 409 already claimed, 410 expired.
  Answer<ClaimedDevice> Claim(std::string_view code, int64_t now);

  // True when `device_id` names a device whose secret is `secret`; compared in constant time.
  bool Authenticate(std::string_view device_id, std::string_view secret) const;

  // Keeps the heartbeat as the device's last one. The device must exist (authenticated).
  void RecordHeartbeat(const std::string& device_id, HeartbeatSummary summary, int64_t now);

  // The device's queued commands, oldest first. A command stays queued until its result arrives.
  std::vector<crypto::SignedCommand> Commands(const std::string& device_id) const;

  // Records the result of a command issued to this device and takes it off the queue. 404 when
  // the device was never issued that command id.
  Answer<void> RecordResult(const std::string& device_id, const std::string& command_id,
                            ResultRecord result, int64_t now);

  // Signs and queues a command: random id and nonce, issued now, expiring after the requested or
  // the default lifetime. 404 unknown device; 400 for an empty action or a lifetime outside
  // 1 to 86400 seconds.
  Answer<crypto::SignedCommand> QueueCommand(const CommandRequest& request, int64_t now);

  // From `now` on, result posts are answered as `failure` says, without being recorded.
  void FailResults(const ResultFailure& failure, int64_t now);

  // The planned failure that applies to a result post arriving at `now`, counting the post
  // against it; nothing when result posts are to be answered normally.
  std::optional<ResultFailure> TakeResultFailure(int64_t now);

  // A copy of everything, for the admin listing.
  Overview Describe() const;

  // The public key of the key commands are signed with now.
  std::string PublicKeyB64() const;
  // From now on commands are signed with `key` (a rotation of the server's key); commands already
  // queued keep the signatures they have.
  void SetKey(ServerKey key);

 private:
  struct Enrollment {
    std::string id, code, expires_at, public_key, hostname;
    int64_t expires_unix = 0;
    std::string device_id;  // set once claimed
  };
  struct Device {
    DeviceView view;
    std::string secret;
    std::map<std::string, std::string> issued;  // command id -> action, for results
  };

  ClaimedDevice claimLocked(Enrollment& enrollment, int64_t now);

  ServerKey key_;  // guarded by mu_
  const Settings settings_;
  mutable std::mutex mu_;
  std::vector<Enrollment> enrollments_;
  std::vector<Device> devices_;
  std::optional<ResultFailure> result_failure_;  // while planned
  int64_t result_failure_until_ = 0;             // Unix time it ends, when `seconds` was given
};

// True when the two secrets are equal; the time taken depends on neither their content nor their
// lengths.
bool SecretsEqual(std::string_view a, std::string_view b);

}  // namespace velm::devserver
