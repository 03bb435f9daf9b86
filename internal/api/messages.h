// The records exchanged with the management server, their JSON forms and the two request bodies
// that are built as maps (keys in byte order).
//
//   json::Writer w;
//   api::WriteJson(w, api::Result{.Status = "success", .Output = "ok"});
//   // {"status":"success","output":"ok"}
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/crypto/signature.h"
#include "internal/health/health.h"
#include "internal/json/json_writer.h"
#include "internal/platform/error.h"

namespace velm::api {

// Reply to an enrollment request.
struct EnrollmentResponse {
  std::string EnrollmentID{};  // "enrollment_id"
  std::string Code{};          // "code": the registration code an administrator claims
  std::string ExpiresAt{};     // "expires_at": any text
};

// Reply to an enrollment status query; only Status "claimed" means the device is enrolled.
struct ActivationResponse {
  std::string Status{};        // "status"
  std::string DeviceID{};      // "device_id"
  std::string DeviceSecret{};  // "device_secret"
  std::string Organization{};  // "organization"
  std::string Site{};          // "site"
  std::string DeviceName{};    // "device_name"
};

// The most commands one poll may hold. An honest server queues a handful per device; 10,000
// commands are about 4.3 MiB of JSON. A longer list is refused whole, before any of its commands
// is decoded: the elements of an 8 MiB list can number millions, each a record and a result.
inline constexpr size_t kMaxPollCommands = 10000;

// The longest command id a poll may hold, in bytes as decoded. The ids a server makes (UUIDs,
// prefixed serial numbers) are well under 100 bytes; the replay store records no longer rejected
// id either. An id is copied for every check, kept for the process's lifetime once accepted and
// percent-encoded into the path of its result (up to 9 bytes per byte of the reply: a byte that
// is not UTF-8 decodes to the 3 bytes of U+FFFD): one id of 8 MiB would cost hundreds of MiB,
// and 10,000 ids of 1 KiB more than a second of CPU in their result posts. A poll holding a
// longer id is refused whole.
inline constexpr size_t kMaxCommandIdBytes = 256;

// Reply to a poll: the commands in the order the server wants them handled.
struct PollResponse {
  std::vector<crypto::SignedCommand> Commands{};  // "commands"
};

// The outcome of one command, posted back to the server.
struct Result {
  std::string Status{};  // "status": "success", "failed", "rejected" or "expired"; always written
  std::string Output{};  // "output": always written, also when empty
  std::string Error{};   // "error": left out when empty
};

// Writes the record as one JSON object, keys in field order.
void WriteJson(json::Writer& w, const Result& result);

// {"health":<snapshot>,"public_key":"..."}: the body of an enrollment request.
void WriteEnrollmentRequest(json::Writer& w, std::string_view publicKey,
                            const health::Snapshot& snapshot);

// {"enrollment_id":"...","public_key":"..."}: the body of an enrollment status query.
void WriteStatusRequest(json::Writer& w, std::string_view enrollmentID, std::string_view publicKey);

// Decode a reply body with the JSON reader's rules into `*out`, which should be fresh. The
// reader's error on failure: a syntax error leaves `*out` untouched, a type error comes after
// everything else was decoded (one wrongly typed command fails the whole poll). A poll of more
// than kMaxPollCommands commands is the error `json: field "commands" holds more than 10000
// elements`, with no command decoded; one whose Nth command (counted from 1) has an id longer
// than kMaxCommandIdBytes is "command N: id of M bytes, more than 256", with no command left in
// `*out`. The reader's errors come first.
[[nodiscard]] Status DecodeEnrollmentResponse(std::string_view body, EnrollmentResponse* out);
[[nodiscard]] Status DecodeActivationResponse(std::string_view body, ActivationResponse* out);
[[nodiscard]] Status DecodePollResponse(std::string_view body, PollResponse* out);

}  // namespace velm::api
