// Test helpers shared by the cycle and service tests: a server signing key, signed commands as
// the management server would send them, and log-line patterns. Poll replies are written by the
// development server's own writer (devserver::CommandsJson).
#pragma once

#include <string>
#include <vector>

#include "internal/crypto/signature.h"
#include "internal/health/health.h"
#include "internal/json/json_writer.h"
#include "internal/testing/log_line.h"
#include "internal/testing/signing_key.h"
#include "version.h"

namespace velm::driver::testing {

// The management server's Ed25519 key.
class ServerKey : public velm::testing::SigningKey {
 public:
  ServerKey() : SigningKey(1) {}
  // Sets the command's signature over its canonical text.
  crypto::SignedCommand Signed(crypto::SignedCommand command) const {
    command.SignatureB64 = SignB64(crypto::Canonical(command));
    return command;
  }
};

// A snapshot with recognisable values.
inline health::Snapshot TestSnapshot() {
  health::Snapshot s;
  s.Hostname = "desk-7";
  s.OS = "Corvane 2.1";
  s.Arch = "amd64";
  s.AgentVersion = VELM_VERSION;
  s.MemoryTotalMB = 15935;
  s.DiskTotalGB = 465.25;
  s.Security.Status = "healthy";
  s.CollectedAt = "2026-12-15T04:50:39Z";
  return s;
}

// TestSnapshot() as compact JSON: the health body the agent sends.
inline std::string TestSnapshotJson() {
  json::Writer w(json::Writer::Style::kCompact);
  health::WriteJson(w, TestSnapshot());
  return *w.Finish();
}

using velm::testing::LogLine;

// `text` with the characters that are special in a POSIX extended regular expression escaped.
inline std::string EscapeRegex(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace velm::driver::testing
