// Standard Base64 decoding (keys and signatures of commands). Properties:
//  - any bytes survive EncodeBase64 then DecodeBase64, also with line breaks put into the text;
//  - a text that decodes has, without its line breaks, a length divisible by 4, decodes to
//    3 bytes per quantum less its padding, and re-encodes to itself except for the leftover
//    bits of the last data character, which the decoder does not require to be zero;
//  - every ASCII text that libsodium's strict decoder accepts (line breaks ignored) decodes, to
//    the same bytes; ours is laxer only about the leftover bits, which the checks above cover;
//  - a refused text gives "illegal base64 data at input byte N" with N within the text.
#include <sodium.h>

#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "internal/platform/codec.h"

namespace velm::fuzz {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kErrorPrefix = "illegal base64 data at input byte ";

std::string withoutLineBreaks(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '\r' && c != '\n') out += c;
  }
  return out;
}

void checkDecoded(std::string_view text, const std::string& bytes) {
  const std::string s = withoutLineBreaks(text);
  Check(s.size() % 4 == 0, "decoded a text whose length is not a multiple of 4");
  const size_t pads = s.ends_with("==") ? 2 : s.ends_with("=") ? 1 : 0;
  Check(bytes.size() == s.size() / 4 * 3 - pads, "decoded length does not fit the text");
  const std::string again = EncodeBase64(bytes);
  Check(again.size() == s.size(), "re-encoded length differs");
  for (size_t i = 0; i < s.size(); ++i) {
    if (again[i] == s[i]) continue;
    // Only the last data character may differ, and only in its leftover bits.
    const size_t last = s.size() - pads - 1;
    const unsigned mask = pads == 1 ? 0x3 : pads == 2 ? 0xF : 0;
    Check(i == last && ((kAlphabet.find(again[i]) ^ kAlphabet.find(s[i])) & ~mask) == 0,
          "re-encoded text differs at byte " + std::to_string(i));
  }
}

void checkAgainstSodium(std::string_view text, const ErrorOr<std::string>& decoded) {
  // libsodium 1.0.18 takes every byte from 0x80 up for a digit (it reads them as negative
  // chars) and skips NUL bytes like the characters it was told to ignore (strchr finds the
  // terminator), so it says nothing about texts holding either.
  for (char c : text) {
    if (c == '\0' || static_cast<unsigned char>(c) >= 0x80) return;
  }
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  size_t length = 0;
  const char* end = nullptr;
  const int rc =
      sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                        text.size(), "\r\n", &length, &end, sodium_base64_VARIANT_ORIGINAL);
  if (rc != 0 || end != text.data() + text.size()) return;
  bytes.resize(length);
  if (!decoded) Fail("refused a text libsodium decodes: " + decoded.error().message());
  Check(*decoded == bytes, "decoded bytes differ from libsodium's");
}

void checkRoundTrip(std::string_view bytes) {
  std::string text = EncodeBase64(bytes);
  ErrorOr<std::string> back = DecodeBase64(text);
  if (!back) Fail("encoded text does not decode: " + back.error().message());
  Check(*back == bytes, "encode then decode changed the bytes");
  // The same text wrapped as PEM-style lines, with CR LF every 76 characters and at the end.
  std::string wrapped;
  for (size_t i = 0; i < text.size(); i += 76) wrapped += text.substr(i, 76) + "\r\n";
  back = DecodeBase64(wrapped);
  Check(back.has_value() && *back == bytes, "line breaks changed the decoded bytes");
}

}  // namespace
}  // namespace velm::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velm;
  using namespace velm::fuzz;
  const std::string_view text = AsText(data, size);

  ErrorOr<std::string> decoded = DecodeBase64(text);
  if (decoded) {
    checkDecoded(text, *decoded);
  } else {
    const std::string& m = decoded.error().message();
    Check(m.starts_with(kErrorPrefix), "unexpected error text: " + m);
    const std::string digits = m.substr(kErrorPrefix.size());
    Check(!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos &&
              digits.size() <= 20 && std::stoull(digits) <= size,
          "error position outside the text: " + m);
  }
  checkAgainstSodium(text, decoded);
  checkRoundTrip(text);
  return 0;
}
