// The records exchanged with the management server, their JSON forms and the two request bodies
// that are built as maps (keys in byte order).
//
//   json::Writer w;
//   api::WriteJson(w, api::Result{.Status = "success", .Output = "ok"});
//   // {"status":"success","output":"ok"}
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/crypto/signature.h"
#include "internal/health/health.h"
#include "internal/platform/error.h"
#include "internal/json/json_writer.h"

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
// everything else was decoded (one wrongly typed command fails the whole poll).
[[nodiscard]] Status DecodeEnrollmentResponse(std::string_view body, EnrollmentResponse* out);
[[nodiscard]] Status DecodeActivationResponse(std::string_view body, ActivationResponse* out);
[[nodiscard]] Status DecodePollResponse(std::string_view body, PollResponse* out);

}  // namespace velm::api
