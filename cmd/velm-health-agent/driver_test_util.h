// Test helpers shared by the cycle and service tests: a server signing key, signed commands as
// the management server would send them, and log-line patterns. Poll replies are written by the
// development server's own writer (devserver::CommandsJson).
#pragma once

#include <sodium.h>

#include <string>
#include <vector>

#include "internal/crypto/signature.h"
#include "internal/health/health.h"
#include "internal/platform/codec.h"
#include "version.h"

namespace velm::driver::testing {

// The management server's Ed25519 key, fixed so that failures are reproducible.
class ServerKey {
 public:
  ServerKey() {
    if (sodium_init() < 0) abort();
    unsigned char seed[crypto_sign_SEEDBYTES];
    for (size_t i = 0; i < sizeof seed; ++i) seed[i] = static_cast<unsigned char>(i * 7 + 1);
    crypto_sign_seed_keypair(public_, secret_, seed);
  }
  std::string PublicKeyB64() const {
    return EncodeBase64(std::string(reinterpret_cast<const char*>(public_), sizeof public_));
  }
  // Sets the command's signature over its canonical text.
  crypto::SignedCommand Signed(crypto::SignedCommand command) const {
    std::string message = crypto::Canonical(command);
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), secret_);
    command.SignatureB64 =
        EncodeBase64(std::string(reinterpret_cast<const char*>(sig), sizeof sig));
    return command;
  }

 private:
  unsigned char public_[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_[crypto_sign_SECRETKEYBYTES];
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

// A pattern for one log line with the given message pattern: local date and time, the message.
inline std::string LogLine(const std::string& message_regex) {
  return "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} " + message_regex + "\n";
}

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
