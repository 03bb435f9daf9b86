// An Ed25519 key pair for tests that sign something the code under test verifies (release
// manifests), made from a fixed seed so that failures are reproducible.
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

  // The public key as a configuration lists it: standard Base64 of 32 bytes.
  std::string PublicKeyB64() const;
  // A pure Ed25519 signature of `message`, standard Base64 (88 characters).
  std::string SignB64(std::string_view message) const;

 private:
  std::string public_;  // 32 bytes
  std::string secret_;  // 64 bytes
};

}  // namespace velm::testing
