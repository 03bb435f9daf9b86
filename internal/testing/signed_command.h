// One command decoded from a JSON object text, as a poll reply's "commands" list holds it, for
// tests and fuzz targets that start from a single command's text. The agent itself only decodes
// whole replies.
//
//   ErrorOr<crypto::SignedCommand> command = testing::DecodeSignedCommand(R"({"id":"c-1"})");
#pragma once

#include <string_view>

#include "internal/crypto/signature.h"
#include "internal/json/json_reader.h"
#include "internal/platform/error.h"

namespace velm::testing {

// The JSON reader's error on failure: syntax errors before any field is set, type errors after
// the rest was decoded.
[[nodiscard]] inline ErrorOr<crypto::SignedCommand> DecodeSignedCommand(std::string_view json) {
  crypto::SignedCommand command;
  Status status =
      json::Decode(json, [&](json::ObjectReader& r) { crypto::DecodeFields(r, &command); });
  if (!status) return std::unexpected(status.error());
  return command;
}

}  // namespace velm::testing
