/*
 * Builds Ed25519 key pairs with libsodium from a 32-byte seed, which is either given or spread
 * from one byte. It signs messages with the secret half and returns the signature as raw bytes or
 * Base64.
 */
#include "internal/testing/signing_key.h"

#include <sodium.h>

#include <cstdlib>

#include "internal/platform/codec.h"

namespace velm::testing {

namespace {

std::string seedOf(unsigned char seed_byte) {
  std::string seed(crypto_sign_SEEDBYTES, '\0');
  // Byte i is seed_byte plus 7 times i, wrapping modulo 256, so seed_byte 1 gives 1, 8, 15 and so
  // on.
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<char>(seed_byte + i * 7);
  return seed;
}

}  // namespace

SigningKey::SigningKey(unsigned char seed_byte) : SigningKey(FromSeed(seedOf(seed_byte))) {}

SigningKey SigningKey::FromSeed(std::string_view seed) {
  // libsodium must be initialised before use, and calling sodium_init again does no harm.
  if (sodium_init() < 0 || seed.size() != crypto_sign_SEEDBYTES) std::abort();
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>(seed.data()));
  SigningKey key;
  key.public_.assign(reinterpret_cast<const char*>(pk), sizeof pk);
  key.secret_.assign(reinterpret_cast<const char*>(sk), sizeof sk);
  return key;
}

std::string SigningKey::PublicKeyB64() const { return EncodeBase64(public_); }

std::string SigningKey::Sign(std::string_view message) const {
  std::string sig(crypto_sign_BYTES, '\0');
  // A detached signature always has crypto_sign_BYTES bytes, so its length output is not
  // requested.
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       reinterpret_cast<const unsigned char*>(secret_.data()));
  return sig;
}

std::string SigningKey::SignB64(std::string_view message) const {
  return EncodeBase64(Sign(message));
}

}  // namespace velm::testing
