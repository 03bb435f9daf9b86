// An Ed25519 key pair for tests, fuzz targets and benchmarks that sign something the code under
// test verifies (commands, release manifests), made from a fixed seed so that failures are
// reproducible and committed inputs keep verifying. Not a secret.
//
//   testing::SigningKey key(1);
//   env.release_public_keys = {key.PublicKeyB64()};
//   server->OnScript("GET", "/velm/latest.json.sig", {{.body = key.SignB64(manifest)}});
#pragma once

#include <string>
#include <string_view>

namespace velm::testing {

class SigningKey {
 public:
  // The key pair of the 32-byte seed made from `seed_byte`: different bytes, different keys.
  explicit SigningKey(unsigned char seed_byte);
  // The key pair of a given 32-byte seed (a published test vector, a committed corpus's key);
  // aborts on another size.
  static SigningKey FromSeed(std::string_view seed);

  // The raw 32-byte public key.
  const std::string& PublicKey() const { return public_; }
  // The raw 64-byte pure Ed25519 signature of `message`. Signing is deterministic: for a given
  // message this is the only signature a strict check accepts.
  std::string Sign(std::string_view message) const;

  // The public key as a configuration lists it: standard Base64 of 32 bytes.
  std::string PublicKeyB64() const;
  // A pure Ed25519 signature of `message`, standard Base64 (88 characters).
  std::string SignB64(std::string_view message) const;

 private:
  SigningKey() = default;

  std::string public_;  // 32 bytes
  std::string secret_;  // 64 bytes
};

}  // namespace velm::testing
