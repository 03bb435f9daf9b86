/*
 * Keeps the development server's enrollments and devices in memory and drives an agent through
 * them: RequestEnrollment opens an enrollment with a random code, Claim (or auto_claim) turns it
 * into a Device with a random secret, and EnrollmentStatus hands those credentials to the agent
 * that proves the same public key. After that, Authenticate gates the device calls:
 * RecordHeartbeat, Commands and RecordResult. QueueCommand signs each command with the current key
 * and remembers its action in the device's issued map, which is how RecordResult recognises a
 * result later. FailResults and TakeResultFailure share one planned failure. Every public method
 * takes mu_, and claimLocked relies on its caller holding it.
 */
#include "tools/dev-server/registry.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>

#include "internal/platform/format.h"

namespace velm::devserver {
namespace {

// Returns 2 * bytes lowercase hex characters, for example 8 bytes give 16. sodium_bin2hex also
// writes a terminating NUL, so the buffer has one extra byte that pop_back then drops.
std::string randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  std::string hex(bytes * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(raw.data()),
                 raw.size());
  hex.pop_back();
  return hex;
}

// Eight characters without the look-alikes 0/O and 1/I/L, so a code read off a log line and
// typed in by hand comes out right.
std::string randomCode() {
  // 23 letters and 8 digits, 31 symbols in all; randombytes_uniform picks an index below 31
  // without modulo bias.
  static constexpr std::string_view kAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
  std::string code;
  for (int i = 0; i < 8; ++i) {
    // The dash goes before the fifth symbol, so a code has nine characters, such as "ABCD-EFGH".
    if (i == 4) code += '-';
    code += kAlphabet[randombytes_uniform(kAlphabet.size())];
  }
  return code;
}

// Only ASCII a to z are raised and the dash is kept, so Claim accepts "abcd-efgh" for "ABCD-EFGH".
std::string upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; });
  return out;
}

}  // namespace

// Compares digests rather than the texts so that the length of the stored secret does not show
// in the time taken either.
bool SecretsEqual(std::string_view a, std::string_view b) {
  unsigned char da[crypto_hash_sha256_BYTES], db[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(da, reinterpret_cast<const unsigned char*>(a.data()), a.size());
  crypto_hash_sha256(db, reinterpret_cast<const unsigned char*>(b.data()), b.size());
  // Both digests are always 32 bytes, so the comparison covers a fixed length whatever the inputs'
  // lengths.
  return sodium_memcmp(da, db, sizeof da) == 0;
}

Registry::Registry(ServerKey key, Settings settings)
    : key_(std::move(key)), settings_(std::move(settings)) {}

// key_ can be swapped by SetKey on another thread, so it is read under the lock too.
std::string Registry::PublicKeyB64() const {
  std::lock_guard lock(mu_);
  return key_.PublicKeyB64();
}

void Registry::SetKey(ServerKey key) {
  std::lock_guard lock(mu_);
  key_ = std::move(key);
}

Answer<EnrollmentTicket> Registry::RequestEnrollment(std::string_view public_key,
                                                     std::string_view hostname, int64_t now) {
  // Checked before the lock is taken, since the check needs no shared state.
  if (public_key.empty()) return std::unexpected(Refusal{400, "public_key is required"});
  std::lock_guard lock(mu_);
  Enrollment e;
  e.id = "enr-" + randomHex(8);
  // Drawn again while any earlier enrollment, claimed or expired, already has the same code, so
  // Claim's search by code finds exactly one.
  do {
    e.code = randomCode();
  } while (std::any_of(enrollments_.begin(), enrollments_.end(),
                       [&](const Enrollment& other) { return other.code == e.code; }));
  // For example, now 1000 with the default TTL of 3600 expires at 4600.
  e.expires_unix = now + settings_.code_ttl_seconds;
  e.expires_at = FormatRfc3339(std::chrono::system_clock::from_time_t(e.expires_unix));
  e.public_key = public_key;
  e.hostname = hostname;
  enrollments_.push_back(e);
  // Claims the stored element, not the local copy e, so the device_id that claimLocked sets is
  // kept in enrollments_.
  if (settings_.auto_claim) claimLocked(enrollments_.back(), now);
  return EnrollmentTicket{e.id, e.code, e.expires_at};
}

Answer<Activation> Registry::EnrollmentStatus(std::string_view enrollment_id,
                                              std::string_view public_key, int64_t now) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(enrollments_.begin(), enrollments_.end(),
                         [&](const Enrollment& e) { return e.id == enrollment_id; });
  if (it == enrollments_.end()) return std::unexpected(Refusal{404, "unknown enrollment"});
  // Compared exactly, so a key that differs only in encoding is refused.
  if (it->public_key != public_key) {
    return std::unexpected(Refusal{403, "public key does not match the enrollment"});
  }
  if (it->device_id.empty()) {
    Activation waiting;
    // Strictly greater: a query at exactly expires_unix is still pending, matching Claim's own
    // test.
    waiting.status = now > it->expires_unix ? "expired" : "pending";
    return waiting;
  }
  // Handed out on every query, not only the first: an agent that could not save them asks again.
  for (const Device& d : devices_) {
    if (d.view.device_id != it->device_id) continue;
    return Activation{"claimed",           d.view.device_id, d.secret,
                      d.view.organization, d.view.site,      d.view.device_name};
  }
  return std::unexpected(Refusal{500, "claimed device is missing"});
}

Answer<ClaimedDevice> Registry::Claim(std::string_view code, int64_t now) {
  const std::string wanted = upper(code);
  std::lock_guard lock(mu_);
  for (Enrollment& e : enrollments_) {
    if (e.code != wanted) continue;
    // The claimed check comes before the expiry check, so a claimed code that has since expired
    // still answers 409.
    if (!e.device_id.empty()) return std::unexpected(Refusal{409, "code already claimed"});
    if (now > e.expires_unix) return std::unexpected(Refusal{410, "registration code expired"});
    return claimLocked(e, now);
  }
  return std::unexpected(Refusal{404, "unknown registration code"});
}

ClaimedDevice Registry::claimLocked(Enrollment& enrollment, int64_t now) {
  Device d;
  d.view.device_id = "dev-" + randomHex(6);
  // A device enrolled without a hostname is named by its id, "dev-" plus 12 hex characters.
  d.view.device_name = enrollment.hostname.empty() ? d.view.device_id : enrollment.hostname;
  d.view.public_key = enrollment.public_key;
  d.view.organization = settings_.organization;
  d.view.site = settings_.site;
  d.view.enrolled_at = now;
  // 32 random bytes, 64 hex characters; only EnrollmentStatus hands it out and Describe leaves it
  // out.
  d.secret = randomHex(32);
  enrollment.device_id = d.view.device_id;
  devices_.push_back(std::move(d));
  // Read from devices_.back() because d has been moved from.
  return ClaimedDevice{devices_.back().view.device_id, devices_.back().view.device_name};
}

// An unknown id gives false without hashing anything.
bool Registry::Authenticate(std::string_view device_id, std::string_view secret) const {
  std::lock_guard lock(mu_);
  for (const Device& d : devices_) {
    if (d.view.device_id == device_id) return SecretsEqual(d.secret, secret);
  }
  return false;
}

void Registry::RecordHeartbeat(const std::string& device_id, HeartbeatSummary summary,
                               int64_t now) {
  std::lock_guard lock(mu_);
  // A device id not in devices_ leaves nothing changed, and no error is reported.
  for (Device& d : devices_) {
    if (d.view.device_id != device_id) continue;
    d.view.heartbeat_count++;
    d.view.last_heartbeat_at = now;
    d.view.last_heartbeat = std::move(summary);
  }
}

std::vector<crypto::SignedCommand> Registry::Commands(const std::string& device_id) const {
  std::lock_guard lock(mu_);
  for (const Device& d : devices_) {
    // Returns a copy, so the caller can use it after the lock is released.
    if (d.view.device_id == device_id) return d.view.queued;
  }
  return {};
}

Answer<void> Registry::RecordResult(const std::string& device_id, const std::string& command_id,
                                    ResultRecord result, int64_t now) {
  std::lock_guard lock(mu_);
  for (Device& d : devices_) {
    if (d.view.device_id != device_id) continue;
    auto issued = d.issued.find(command_id);
    // issued keeps the id after the command leaves the queue, so a second result for the same id
    // is recorded again and erase_if then finds nothing to remove.
    if (issued == d.issued.end()) return std::unexpected(Refusal{404, "unknown command"});
    // command_id, action and received_at come from the server, overwriting whatever the posted
    // body held.
    result.command_id = command_id;
    result.action = issued->second;
    result.received_at = now;
    d.view.results.push_back(std::move(result));
    std::erase_if(d.view.queued,
                  [&](const crypto::SignedCommand& c) { return c.ID == command_id; });
    return {};
  }
  return std::unexpected(Refusal{404, "unknown device"});
}

void Registry::FailResults(const ResultFailure& failure, int64_t now) {
  std::lock_guard lock(mu_);
  // Both limits zero clears any planned failure instead of storing one that has no limit at all.
  if (failure.seconds == 0 && failure.count == 0) {
    result_failure_.reset();
    return;
  }
  result_failure_ = failure;
  // Only used when seconds is above 0; TakeResultFailure ignores it otherwise.
  result_failure_until_ = now + failure.seconds;
}

std::optional<ResultFailure> Registry::TakeResultFailure(int64_t now) {
  std::lock_guard lock(mu_);
  if (!result_failure_) return std::nullopt;
  ResultFailure& failure = *result_failure_;
  // With seconds 10 set at 1000, posts from 1010 on find nothing, and the planned failure is
  // dropped at that moment.
  if (failure.seconds > 0 && now >= result_failure_until_) {
    result_failure_.reset();
    return std::nullopt;
  }
  // Copied before the decrement, so the caller sees the count as it was before this post.
  ResultFailure taken = failure;
  // With count 2, the first two posts fail and the second clears the plan, so the third is
  // answered normally; a count of 0 never runs out.
  if (failure.count > 0 && --failure.count == 0) result_failure_.reset();
  return taken;
}

Answer<crypto::SignedCommand> Registry::QueueCommand(const CommandRequest& request, int64_t now) {
  if (request.action.empty()) return std::unexpected(Refusal{400, "action is required"});
  // A request of 0 with the default of 300 at now 1000 gives ExpiresAtUnix 1300; negative requests
  // fall to the range check below.
  const int64_t lifetime =
      request.expires_in_seconds == 0 ? settings_.command_ttl_seconds : request.expires_in_seconds;
  if (lifetime < 1 || lifetime > 86400) {
    return std::unexpected(Refusal{400, "expires_in_seconds must be from 1 to 86400"});
  }
  std::lock_guard lock(mu_);
  for (Device& d : devices_) {
    if (d.view.device_id != request.device_id) continue;
    crypto::SignedCommand c;
    c.ID = "cmd-" + randomHex(8);
    c.DeviceID = d.view.device_id;
    c.Action = request.action;
    c.PackageName = request.package_name;
    c.PackageVersion = request.package_version;
    c.PayloadHash = request.payload_hash;
    c.Nonce = randomHex(16);
    c.IssuedAtUnix = now;
    c.ExpiresAtUnix = now + lifetime;
    // Signed over crypto::Canonical of the command as filled in above, so every field is set
    // before this line.
    c.SignatureB64 = key_.SignB64(crypto::Canonical(c));
    // Remembered here so that RecordResult can accept a result for this id and name its action.
    d.issued[c.ID] = c.Action;
    d.view.queued.push_back(c);
    return c;
  }
  return std::unexpected(Refusal{404, "unknown device"});
}

Overview Registry::Describe() const {
  std::lock_guard lock(mu_);
  Overview o;
  // Copies only the public view; secrets and issued maps stay inside the registry.
  for (const Device& d : devices_) o.devices.push_back(d.view);
  for (const Enrollment& e : enrollments_) {
    o.enrollments.push_back({e.id, e.code, e.expires_at, e.hostname, e.device_id});
  }
  return o;
}

}  // namespace velm::devserver
