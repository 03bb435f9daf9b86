/*
 * Serializes a command's result and the bodies of the enrollment and status requests through a
 * json::Writer. It decodes the server's enrollment, activation and poll replies with json::Decode,
 * whose callback registers each key with the field of `*out` it fills. The poll decoder then runs
 * a second pass over the decoded commands and refuses the whole reply if any id is longer than
 * kMaxCommandIdBytes.
 */
#include "internal/api/messages.h"

#include "internal/json/json_reader.h"

namespace velm::api {

// Error is written only when non-empty, so a plain success posts just status and output.
void WriteJson(json::Writer& w, const Result& result) {
  w.BeginObject();
  w.Member("status", result.Status);
  w.Member("output", result.Output);
  if (!result.Error.empty()) {
    w.Member("error", result.Error);
  }
  w.EndObject();
}

void WriteEnrollmentRequest(json::Writer& w, std::string_view publicKey,
                            const health::Snapshot& snapshot) {
  w.BeginObject();
  // Key followed by health::WriteJson makes the snapshot object the value of "health"; writing
  // health before public_key keeps the keys in byte order.
  w.Key("health");
  health::WriteJson(w, snapshot);
  w.Member("public_key", publicKey);
  w.EndObject();
}

void WriteStatusRequest(json::Writer& w, std::string_view enrollmentID,
                        std::string_view publicKey) {
  w.BeginObject();
  w.Member("enrollment_id", enrollmentID);
  w.Member("public_key", publicKey);
  w.EndObject();
}

Status DecodeEnrollmentResponse(std::string_view body, EnrollmentResponse* out) {
  // The lambda only registers destinations for the reader; any key of the body that is not
  // registered here is not stored.
  return json::Decode(body, [out](json::ObjectReader& r) {
    r.Text("enrollment_id", &out->EnrollmentID);
    r.Text("code", &out->Code);
    r.Text("expires_at", &out->ExpiresAt);
  });
}

Status DecodeActivationResponse(std::string_view body, ActivationResponse* out) {
  return json::Decode(body, [out](json::ObjectReader& r) {
    r.Text("status", &out->Status);
    r.Text("device_id", &out->DeviceID);
    r.Text("device_secret", &out->DeviceSecret);
    r.Text("organization", &out->Organization);
    r.Text("site", &out->Site);
    r.Text("device_name", &out->DeviceName);
  });
}

Status DecodePollResponse(std::string_view body, PollResponse* out) {
  Status decoded = json::Decode(body, [out](json::ObjectReader& r) {
    // The element cap goes to the reader, so an overlong list fails before any element is decoded;
    // each element that is decoded is filled by crypto::DecodeFields.
    r.ObjectList<crypto::SignedCommand>(
        "commands", &out->Commands,
        [](json::ObjectReader& e, crypto::SignedCommand& c) { crypto::DecodeFields(e, &c); },
        kMaxPollCommands);
  });
  // The reader's errors take precedence over the id-length check below.
  if (!decoded) return decoded;
  // Example: with ids of 10, 300 and 5 bytes, the loop stops at index 1 and reports "command 2: id
  // of 300 bytes, more than 256".
  for (size_t i = 0; i < out->Commands.size(); ++i) {
    if (const size_t id_bytes = out->Commands[i].ID.size(); id_bytes > kMaxCommandIdBytes) {
      out->Commands.clear();  // freed before the caller handles anything
      // clear() keeps the allocated capacity; shrink_to_fit asks the vector to release it as well.
      out->Commands.shrink_to_fit();
      return std::unexpected(Error("command " + std::to_string(i + 1) + ": id of " +
                                   std::to_string(id_bytes) + " bytes, more than " +
                                   std::to_string(kMaxCommandIdBytes)));
    }
  }
  // Here decoded holds success and every command id is within the limit.
  return decoded;
}

}  // namespace velm::api
