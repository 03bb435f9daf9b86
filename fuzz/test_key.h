// A fixed Ed25519 key pair for the signature targets, derived from a constant seed so that the
// committed seed inputs carry signatures that verify. Not a secret: it signs nothing but fuzz
// inputs.
#pragma once

#include <sodium.h>

#include <array>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/platform/codec.h"

namespace velm::fuzz {

class TestKey {
 public:
  // The one instance; aborts if libsodium cannot start.
  static const TestKey& Get() {
    static const TestKey key;
    return key;
  }

  // The 32-byte public key, raw and as standard Base64.
  const std::string& PublicKey() const { return public_key_; }
  const std::string& PublicKeyB64() const { return public_key_b64_; }

  // The raw 64-byte signature of `message`; Ed25519 signing is deterministic, so for a given
  // message this is the only signature a strict check accepts.
  std::string Sign(std::string_view message) const {
    std::string sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         secret_.data());
    return sig;
  }

 private:
  TestKey() {
    if (sodium_init() < 0) Fail("libsodium does not start");
    std::array<unsigned char, crypto_sign_SEEDBYTES> seed;
    seed.fill(0x5a);
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk;
    crypto_sign_seed_keypair(pk.data(), secret_.data(), seed.data());
    public_key_.assign(reinterpret_cast<const char*>(pk.data()), pk.size());
    public_key_b64_ = EncodeBase64(public_key_);
  }

  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_{};
  std::string public_key_;
  std::string public_key_b64_;
};

}  // namespace velm::fuzz
