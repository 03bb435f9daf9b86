#include "internal/platform/codec.h"

#include <array>
#include <cstdint>

namespace velm {
namespace {

constexpr uint8_t kInvalid = 0xff;

constexpr std::array<uint8_t, 256> makeDecodeMap() {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::array<uint8_t, 256> map{};
  map.fill(kInvalid);
  for (size_t i = 0; i < kAlphabet.size(); ++i) {
    map[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
  }
  return map;
}

constexpr std::array<uint8_t, 256> kDecodeMap = makeDecodeMap();

Error illegalAt(size_t position) {
  return Error("illegal base64 data at input byte " + std::to_string(position));
}

bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

std::string toHex(const unsigned char* bytes, size_t size) {
  std::string hex(size * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), bytes, size);
  hex.pop_back();  // sodium writes a terminating NUL
  return hex;
}

}  // namespace

Status EnsureSodium() {
  // sodium_init is safe to call repeatedly; the static keeps its one result and the
  // initialisation of a function-local static is thread-safe.
  static const bool ready = sodium_init() >= 0;
  if (!ready) return std::unexpected(Error("initialize libsodium"));
  return Ok();
}

// The error positions are part of the system's texts (they reach the server inside rejection
// reasons), so they follow one fixed rule set, quirks included:
//   - a character outside the alphabet: its own position;
//   - input ending inside a quantum: the position where that quantum began, computed as the end
//     minus the number of data characters read, so line breaks inside the quantum shift it;
//   - "=" as the first or second character of a quantum: the position of that "=";
//   - a single "=" after two data characters that is followed by something other than "=":
//     the position just before that character (the "=" itself unless line breaks intervene);
//     if nothing follows, the length of the text;
//   - anything but line breaks after the padding: the position of the first such character.
ErrorOr<std::string> DecodeBase64(std::string_view src) {
  std::string out;
  out.reserve(src.size() / 4 * 3);
  size_t si = 0;
  while (si < src.size()) {
    uint8_t quantum[4] = {0, 0, 0, 0};
    int length = 4;
    for (int j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;  // only line breaks were left
        return std::unexpected(illegalAt(si - j));
      }
      const char in = src[si++];
      const uint8_t value = kDecodeMap[static_cast<unsigned char>(in)];
      if (value != kInvalid) {
        quantum[j] = value;
        continue;
      }
      if (isLineBreak(in)) {
        --j;
        continue;
      }
      if (in != '=' || j < 2) return std::unexpected(illegalAt(si - 1));
      if (j == 2) {
        // Two data characters take "==": the second "=" may come after line breaks.
        while (si < src.size() && isLineBreak(src[si])) ++si;
        if (si == src.size()) return std::unexpected(illegalAt(src.size()));
        if (src[si] != '=') return std::unexpected(illegalAt(si - 1));
        ++si;
      }
      while (si < src.size() && isLineBreak(src[si])) ++si;
      if (si < src.size()) return std::unexpected(illegalAt(si));
      length = j;
      break;
    }
    const uint32_t bits = uint32_t{quantum[0]} << 18 | uint32_t{quantum[1]} << 12 |
                          uint32_t{quantum[2]} << 6 | uint32_t{quantum[3]};
    // Bits below the last whole byte are dropped even when they are not zero.
    out.push_back(static_cast<char>(bits >> 16));
    if (length >= 3) out.push_back(static_cast<char>(bits >> 8));
    if (length == 4) out.push_back(static_cast<char>(bits));
  }
  return out;
}

std::string EncodeBase64(std::string_view bytes) {
  (void)EnsureSodium();
  const size_t size = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string text(size, '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();  // the size above counts a terminating NUL
  return text;
}

std::string Sha256Hex(std::string_view bytes) {
  (void)EnsureSodium();
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return toHex(digest, sizeof digest);
}

Sha256::Sha256() {
  (void)EnsureSodium();
  crypto_hash_sha256_init(&state_);
}

void Sha256::Update(std::string_view chunk) {
  crypto_hash_sha256_update(&state_, reinterpret_cast<const unsigned char*>(chunk.data()),
                            chunk.size());
}

std::string Sha256::FinishHex() {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state_, digest);
  return toHex(digest, sizeof digest);
}

}  // namespace velm
