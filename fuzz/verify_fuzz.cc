// The Ed25519 check with everything from outside: the input is the server key text, a NUL byte,
// the signature text, a NUL byte and the message (the rest, NULs included). Properties:
//  - the error is the first that applies, in the fixed order: the key's Base64, the key's length,
//    the signature's Base64, then the single "invalid command signature";
//  - a check passes only for the test key's own signature of that message: no other key, no
//    other signature bytes (strict verification accepts one signature per key and message);
//  - the test key's genuine signature of the message is never refused.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "fuzz/test_key.h"
#include "internal/crypto/signature.h"
#include "internal/platform/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velm;
  using namespace velm::fuzz;
  const std::string_view input = AsText(data, size);
  const size_t first = input.find('\0');
  if (first == std::string_view::npos) return 0;
  const size_t second = input.find('\0', first + 1);
  if (second == std::string_view::npos) return 0;
  const std::string_view key_text = input.substr(0, first);
  const std::string_view sig_text = input.substr(first + 1, second - first - 1);
  const std::string_view message = input.substr(second + 1);

  const Status st = crypto::VerifyMessage(key_text, message, sig_text);
  const std::string got = st ? "ok" : st.error().message();

  const testing::SigningKey& test_key = TestKey();
  std::string want;
  ErrorOr<std::string> key = DecodeBase64(key_text);
  ErrorOr<std::string> sig = DecodeBase64(sig_text);
  if (!key) {
    want = "decode public key: " + key.error().message();
  } else if (key->size() != 32) {
    want = "invalid server public key length";
  } else if (!sig) {
    want = "decode signature: " + sig.error().message();
  } else if (*key == test_key.PublicKey() && *sig == test_key.Sign(message)) {
    want = "ok";
  } else {
    want = "invalid command signature";
  }
  CheckEqual(got, want, "signature check outcome");
  return 0;
}
