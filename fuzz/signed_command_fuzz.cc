// A command of a poll reply: decoded with DecodeSignedCommand, its canonical text built and its
// signature checked against a fixed test key. Properties:
//  - the canonical text is the nine fields in the signed order, nonce last;
//  - Verify accepts the command only when its signature is the key's signature of exactly that
//    canonical text, and refuses it with the check's own texts otherwise;
//  - re-signed with the test key, the command verifies, and changing any one of the nine signed
//    fields makes it fail;
//  - a missing or broken server key is reported before anything about the signature.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/test_key.h"
#include "internal/crypto/signature.h"
#include "internal/platform/codec.h"
#include "internal/testing/signed_command.h"

namespace velm::fuzz {
namespace {

using crypto::SignedCommand;

void checkCanonical(const SignedCommand& c, const std::string& text) {
  const std::string want = c.ID + "\n" + c.DeviceID + "\n" + c.Action + "\n" + c.PackageName +
                           "\n" + c.PackageVersion + "\n" + c.PayloadHash + "\n" +
                           std::to_string(c.IssuedAtUnix) + "\n" + std::to_string(c.ExpiresAtUnix) +
                           "\n" + c.Nonce;
  CheckEqual(text, want, "canonical text");
}

void checkVerify(const SignedCommand& c, const std::string& canonical) {
  const testing::SigningKey& key = TestKey();
  Status st = crypto::Verify(key.PublicKeyB64(), c);
  ErrorOr<std::string> sig = DecodeBase64(c.SignatureB64);
  if (!sig) {
    Check(!st && st.error().message() == "decode signature: " + sig.error().message(),
          "a signature that is not Base64 was not reported as such");
    return;
  }
  const bool genuine = *sig == key.Sign(canonical);
  if (st) {
    Check(genuine, "accepted a signature the key did not make over the canonical text");
  } else {
    Check(!genuine, "refused a genuine signature: " + st.error().message());
    CheckEqual(st.error().message(), "invalid command signature", "refusal text");
  }

  // The key is examined first, whatever the signature.
  st = crypto::Verify("", c);
  Check(!st && st.error().message() == "invalid server public key length", "empty key");
  st = crypto::Verify("-" + key.PublicKeyB64().substr(1), c);
  Check(!st && st.error().message().starts_with("decode public key: illegal base64 data"),
        "URL-safe character in the key");
}

void checkEveryFieldSigned(SignedCommand c, const std::string& canonical) {
  const testing::SigningKey& key = TestKey();
  c.SignatureB64 = EncodeBase64(key.Sign(canonical));
  Status st = crypto::Verify(key.PublicKeyB64(), c);
  if (!st) Fail("re-signed command refused: " + st.error().message());

  const std::vector<std::function<void(SignedCommand&)>> changes = {
      [](SignedCommand& m) { m.ID += 'x'; },
      [](SignedCommand& m) { m.DeviceID += 'x'; },
      [](SignedCommand& m) { m.Action += 'x'; },
      [](SignedCommand& m) { m.PackageName += 'x'; },
      [](SignedCommand& m) { m.PackageVersion += 'x'; },
      [](SignedCommand& m) { m.PayloadHash += 'x'; },
      [](SignedCommand& m) { m.Nonce += 'x'; },
      [](SignedCommand& m) { m.IssuedAtUnix ^= 1; },
      [](SignedCommand& m) { m.ExpiresAtUnix ^= 1; },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    SignedCommand changed = c;
    changes[i](changed);
    Check(!crypto::Verify(key.PublicKeyB64(), changed),
          "field " + std::to_string(i) + " is not covered by the signature");
  }
}

}  // namespace
}  // namespace velm::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velm;
  using namespace velm::fuzz;
  ErrorOr<crypto::SignedCommand> command = testing::DecodeSignedCommand(AsText(data, size));
  if (!command) return 0;
  const std::string canonical = crypto::Canonical(*command);
  checkCanonical(*command, canonical);
  checkVerify(*command, canonical);
  checkEveryFieldSigned(*command, canonical);
  return 0;
}
