// The optional trust settings of the configuration, checked once at start: further keys whose
// signatures are accepted during a rotation of the server's signing key, pins of the management
// server's TLS key, and the keys that sign releases.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/crypto/signature.h"
#include "internal/platform/error.h"

namespace velm::driver {

// The server keys of the configuration, decoded: the primary key (or its decoding error, which
// every command then gets) and the additional keys worth trying. Each listed key that is not
// usable (does not decode to 32 bytes, repeats the primary key or an earlier one) is left out with
// one log line, "additional server key N: <reason>"; never fatal.
[[nodiscard]] crypto::ServerKeys TrustedServerKeys(const config::Config& config);

// True when `pin` is "sha256//" followed by the standard Base64 of 32 bytes (44 characters), with
// nothing libcurl would read differently.
[[nodiscard]] bool WellFormedTLSPin(std::string_view pin);

// The TLS pins for the management API client, checked: each entry is "sha256//" followed by the
// standard Base64 of 32 bytes (44 characters). Errors, a configuration error at start:
// "api_tls_pins need an https api_url" when pins are given for another scheme, and
// "api tls pin N: want sha256//<Base64 of a SHA-256>, got %q" for an empty or malformed entry.
[[nodiscard]] ErrorOr<std::vector<std::string>> CheckedTLSPins(const config::Config& config);

// The release keys worth trying: each entry of release_public_keys_b64 that is the standard
// Base64 of 32 bytes. Every other entry is left out with one log line, "release public key N:
// <reason>" (N counts from 1). An empty list gives an empty list (releases are not signed). A list
// without one usable entry is a configuration error at start, "release_public_keys_b64 holds no
// usable key": leaving every key out must never switch the check off.
[[nodiscard]] ErrorOr<std::vector<std::string>> UsableReleaseKeys(const config::Config& config);

}  // namespace velm::driver
