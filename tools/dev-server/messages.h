// JSON bodies of the development server: the replies of the five device endpoints in the form
// the agent reads them, the admin requests and the admin listing.
//
//   auto body = ParseEnrollmentRequest(req.body);  // JSON reader's error on bad input
//   res.set_content(TicketJson(*ticket), "application/json");
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/crypto/signature.h"
#include "internal/platform/error.h"
#include "tools/dev-server/registry.h"
#include "tools/dev-server/server_key.h"

namespace velm::devserver {

struct EnrollmentRequestBody {
  std::string public_key;
  std::string hostname;  // from the snapshot under "health"
};
struct StatusRequestBody {
  std::string enrollment_id, public_key;
};

// Decoders of request bodies; each returns the JSON reader's error for input it cannot use.
[[nodiscard]] ErrorOr<EnrollmentRequestBody> ParseEnrollmentRequest(std::string_view text);
[[nodiscard]] ErrorOr<StatusRequestBody> ParseStatusRequest(std::string_view text);
[[nodiscard]] ErrorOr<HeartbeatSummary> ParseHeartbeat(std::string_view text);
// status, output and error of a posted result.
[[nodiscard]] ErrorOr<ResultRecord> ParseResult(std::string_view text);
// {"code": ...} of an admin claim.
[[nodiscard]] ErrorOr<std::string> ParseClaim(std::string_view text);
// {"device_id", "action", "package_name", "package_version", "payload_hash",
//  "expires_in_seconds"} of an admin command request.
[[nodiscard]] ErrorOr<CommandRequest> ParseCommandRequest(std::string_view text);

// {"status", "retry_after", "seconds", "count"} of an admin request to fail result posts. Errors
// besides the JSON reader's: "status must be from 400 to 599", "seconds must be from 0 to 86400",
// "count must be from 0 to 1000000", "retry_after must be printable ASCII".
[[nodiscard]] ErrorOr<ResultFailure> ParseResultFailure(std::string_view text);

// Compact replies.
std::string TicketJson(const EnrollmentTicket& ticket);  // enrollment_id, code, expires_at
// status; the credentials and names only when status is "claimed".
std::string ActivationJson(const Activation& activation);
std::string ClaimJson(const ClaimedDevice& device);
// {"public_key":..., "previous_public_key":...} after a rotation of the signing key.
std::string RotationJson(const RotatedServerKeys& keys);
// One command with every key of the agent's record, in record order.
std::string CommandJson(const crypto::SignedCommand& command);
std::string CommandsJson(const std::vector<crypto::SignedCommand>& commands);  // {"commands":[...]}
std::string ErrorJson(std::string_view reason);                                // {"error":...}

// The admin listing, indented for reading: devices with their last heartbeat, queued commands and
// results, then the enrollments. Device secrets are never part of it.
std::string OverviewJson(const Overview& overview);

}  // namespace velm::devserver
