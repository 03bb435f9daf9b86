// Byte codecs shared by the key store, the signature check and the download checks:
// standard Base64 (RFC 4648 alphabet with "+" and "/", "=" padding) and SHA-256 in hex.
//
//   auto key = DecodeBase64(text);   // "illegal base64 data at input byte 3" on bad input
//   std::string digest = Sha256Hex(file_bytes);
#pragma once

#include <sodium.h>

#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace velm {

// Decodes standard Base64. "=" padding is required; carriage returns and line feeds are skipped
// wherever they appear; bits left over in the last quantum need not be zero. Any other character
// outside the alphabet, a missing or excess "=", or data after the padding gives the error
// "illegal base64 data at input byte N", N counted from 0 in `text` as given (line breaks
// included). The empty text decodes to no bytes.
[[nodiscard]] ErrorOr<std::string> DecodeBase64(std::string_view text);

// Standard Base64 with "=" padding, no line breaks.
[[nodiscard]] std::string EncodeBase64(std::string_view bytes);

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string Sha256Hex(std::string_view bytes);

// SHA-256 over data that arrives in pieces (downloads). Feed chunks with Update, then call
// FinishHex once; the object must not be used after that.
class Sha256 {
 public:
  Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view chunk);
  // The digest of everything fed so far, as 64 lower-case hexadecimal digits.
  [[nodiscard]] std::string FinishHex();

 private:
  crypto_hash_sha256_state state_;
};

// Makes libsodium ready for use; cheap after the first call. The functions here call it
// themselves; other users of libsodium (signature check, key generation) call it first and
// stop on its error, "initialize libsodium".
[[nodiscard]] Status EnsureSodium();

}  // namespace velm
