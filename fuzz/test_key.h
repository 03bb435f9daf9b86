// The fixed Ed25519 key pair of the signature targets: the committed seed inputs carry signatures
// that verify under it. Not a secret: it signs nothing but fuzz inputs.
#pragma once

#include <string>

#include "internal/testing/signing_key.h"

namespace velm::fuzz {

inline const testing::SigningKey& TestKey() {
  static const testing::SigningKey key = testing::SigningKey::FromSeed(std::string(32, '\x5a'));
  return key;
}

}  // namespace velm::fuzz
