#include "internal/testing/signing_key.h"

#include <sodium.h>

#include <cstdlib>

#include "internal/platform/codec.h"

namespace velm::testing {

SigningKey::SigningKey(unsigned char seed_byte) {
  if (sodium_init() < 0) std::abort();
  unsigned char seed[crypto_sign_SEEDBYTES];
  for (size_t i = 0; i < sizeof seed; ++i) seed[i] = static_cast<unsigned char>(seed_byte + i * 7);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, seed);
  public_.assign(reinterpret_cast<const char*>(pk), sizeof pk);
  secret_.assign(reinterpret_cast<const char*>(sk), sizeof sk);
}

std::string SigningKey::PublicKeyB64() const { return EncodeBase64(public_); }

std::string SigningKey::SignB64(std::string_view message) const {
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), reinterpret_cast<const unsigned char*>(secret_.data()));
  return EncodeBase64(std::string_view(reinterpret_cast<const char*>(sig), sizeof sig));
}

}  // namespace velm::testing
