// The pin of an HTTPS listener's key, as agents list it in `api_tls_pins`: "sha256//" and the
// standard Base64 of the SHA-256 of the key's DER SubjectPublicKeyInfo.
#pragma once

#include <string>

#include "internal/platform/error.h"

namespace velm::devserver {

// The pin of the public key in the first certificate of the PEM file `cert_file`. Errors:
// "CERT_FILE: no certificate" when none can be read from it.
[[nodiscard]] ErrorOr<std::string> TlsPin(const std::string& cert_file);

}  // namespace velm::devserver
