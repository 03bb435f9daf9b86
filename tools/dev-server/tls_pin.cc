/*
 * Computes a key pin: the first PEM certificate's public key, DER-encoded, hashed with SHA-256,
 * and Base64-encoded after "sha256//".
 */
#include "tools/dev-server/tls_pin.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>

#include "internal/platform/codec.h"

namespace velm::devserver {

ErrorOr<std::string> TlsPin(const std::string& cert_file) {
  // Every failure, from opening the file to encoding the key, reports this one error.
  const Error missing(cert_file + ": no certificate");
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(cert_file.c_str(), "r"), std::fclose);
  if (!file) return std::unexpected(missing);
  std::unique_ptr<X509, void (*)(X509*)> cert(PEM_read_X509(file.get(), nullptr, nullptr, nullptr),
                                              X509_free);
  if (!cert) return std::unexpected(missing);
  unsigned char* der = nullptr;
  // With der null, i2d_PUBKEY allocates the buffer itself and returns its length; non-positive
  // means failure.
  const int size = i2d_PUBKEY(X509_get0_pubkey(cert.get()), &der);
  if (size <= 0) return std::unexpected(missing);
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(
      der, [](unsigned char* p) { OPENSSL_free(p); });
  // 32 bytes holds a SHA-256 digest, which Base64 turns into 44 characters.
  std::string digest(32, '\0');
  crypto_hash_sha256(reinterpret_cast<unsigned char*>(digest.data()), der,
                     static_cast<unsigned long long>(size));
  return "sha256//" + EncodeBase64(digest);
}

}  // namespace velm::devserver
