// The management server's replies: enrollment, enrollment status and poll bodies through their
// decode functions. Properties:
//  - a body refused as a whole (syntax error, a root that is not an object) leaves the record as
//    it was; every error is the JSON reader's;
//  - the poll reply's list decodes each element exactly as a single command decodes: the input
//    put twice into {"commands":[...]} gives two commands equal to DecodeSignedCommand's, fails
//    exactly when that fails, gives two empty commands for null and fails for other values.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "internal/api/messages.h"
#include "internal/crypto/signature.h"
#include "internal/json/json_reader.h"
#include "internal/testing/signed_command.h"

namespace velm::fuzz {
namespace {

using crypto::SignedCommand;

bool sameCommand(const SignedCommand& a, const SignedCommand& b) {
  return a.ID == b.ID && a.DeviceID == b.DeviceID && a.Action == b.Action &&
         a.PackageName == b.PackageName && a.PackageVersion == b.PackageVersion &&
         a.PayloadHash == b.PayloadHash && a.Nonce == b.Nonce && a.IssuedAtUnix == b.IssuedAtUnix &&
         a.ExpiresAtUnix == b.ExpiresAtUnix && a.SignatureB64 == b.SignatureB64;
}

// Errors that refuse the document as a whole; type errors of fields are the others.
bool refusedWhole(const Status& st) {
  if (st) return false;
  const std::string& m = st.error().message();
  return !m.starts_with("json: cannot decode ") || m.ends_with(" into a record");
}

void checkReaderError(const Status& st) {
  if (st) return;
  const std::string& m = st.error().message();
  Check(m == json::kUnexpectedEnd || m.starts_with("json: "), "not a reader error: " + m);
}

void checkRecords(std::string_view body) {
  // Records pre-filled with a marker, to see whether a refused body touched them.
  const std::string marker = "\x01unset";
  api::EnrollmentResponse enrollment{marker, marker, marker};
  Status st = api::DecodeEnrollmentResponse(body, &enrollment);
  checkReaderError(st);
  if (refusedWhole(st)) {
    Check(enrollment.EnrollmentID == marker && enrollment.Code == marker &&
              enrollment.ExpiresAt == marker,
          "refused enrollment reply changed the record");
  }

  api::ActivationResponse activation{marker, marker, marker, marker, marker, marker};
  st = api::DecodeActivationResponse(body, &activation);
  checkReaderError(st);
  if (refusedWhole(st)) {
    Check(activation.Status == marker && activation.DeviceID == marker &&
              activation.DeviceSecret == marker && activation.Organization == marker &&
              activation.Site == marker && activation.DeviceName == marker,
          "refused activation reply changed the record");
  }

  api::PollResponse poll;
  poll.Commands.emplace_back().ID = marker;
  st = api::DecodePollResponse(body, &poll);
  checkReaderError(st);
  if (refusedWhole(st)) {
    Check(poll.Commands.size() == 1 && poll.Commands[0].ID == marker,
          "refused poll reply changed the record");
  }
}

void checkListElements(std::string_view value) {
  ErrorOr<SignedCommand> single = testing::DecodeSignedCommand(value);
  // Only a JSON value can be put into the list: a decoded command or a type error.
  if (!single && !single.error().message().starts_with("json: cannot decode ")) return;

  const std::string v(value);
  api::PollResponse poll;
  Status st = api::DecodePollResponse("{\"commands\":[" + v + "," + v + "]}", &poll);
  const size_t start = value.find_first_not_of(" \t\r\n");
  const char first = start == std::string_view::npos ? '\0' : value[start];
  if (first == 'n') {  // null: elements stay as the list made them, empty commands
    Check(st.has_value() && poll.Commands.size() == 2 &&
              sameCommand(poll.Commands[0], SignedCommand{}) &&
              sameCommand(poll.Commands[1], SignedCommand{}),
          "null list elements");
  } else if (first == '{') {
    Check(st.has_value() == single.has_value(), "list element decodes differently from a command");
    Check(poll.Commands.size() == 2, "two object elements, not two commands");
    if (single) {
      Check(sameCommand(poll.Commands[0], *single) && sameCommand(poll.Commands[1], *single),
            "list element decodes to a different command");
    }
  } else {
    Check(!st, "a list element that is not an object was accepted");
  }
}

}  // namespace
}  // namespace velm::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velm::fuzz;
  const std::string_view body = AsText(data, size);
  checkRecords(body);
  checkListElements(body);
  return 0;
}
