#include "internal/platform/codec.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace velm {
namespace {

TEST(EncodeBase64Test, StandardAlphabetWithPadding) {
  static const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},
      {std::string("\0\0\0", 3), "AAAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeBase64(c.bytes), c.text) << c.text;
    auto back = DecodeBase64(c.text);
    ASSERT_TRUE(back.has_value()) << c.text << ": " << back.error().message();
    EXPECT_EQ(*back, c.bytes) << c.text;
  }
}

TEST(DecodeBase64Test, AcceptsLineBreaksAndLooseTrailingBits) {
  static const struct {
    std::string text;
    std::string bytes;
  } cases[] = {
      {"", ""},
      {"\n", ""},
      {"\r\n\r\n", ""},
      {"Zm9v\r\nYmFy\n", "foobar"},
      {"\nZ\ng\r==", "f"},
      {"Zg=\n=", "f"},    // line break between the two pad characters
      {"Zg==\r\n", "f"},  // line breaks after the padding
      {"Zm8=\n", "fo"},
      {"Zh==", "f"},  // leftover bits 0001 are not required to be zero
      {"Zm9=", "fo"},
      {"+/8=", "\xfb\xff"},
  };
  for (const auto& c : cases) {
    auto got = DecodeBase64(c.text);
    ASSERT_TRUE(got.has_value()) << testing::PrintToString(c.text) << ": " << got.error().message();
    EXPECT_EQ(*got, c.bytes) << testing::PrintToString(c.text);
  }
}

TEST(DecodeBase64Test, ReportsWhereDecodingFailed) {
  static const struct {
    std::string text;
    size_t position;
  } cases[] = {
      // Characters outside the alphabet, URL-safe ones included.
      {"-", 0},
      {"Zm9v_w==", 4},
      {"Zm9v Zg==", 4},
      {"Zm9v\xff", 4},
      {"Zm\t9v", 2},
      // Input ends inside a quantum: the quantum's start, shifted by line breaks inside it.
      {"Z", 0},
      {"Zm9", 0},
      {"Zm9vZ", 4},
      {"Zm9vZm9", 4},
      {"Zm\n9", 1},
      {"Zm9v\nZm\n", 6},
      // "=" too early in a quantum.
      {"=", 0},
      {"====", 0},
      {"Z===", 1},
      {"Zm9v====", 4},
      {"\n\n=", 2},
      // A single "=" where two are needed.
      {"Zg=", 3},
      {"Zg=\n", 4},
      {"Zg=A", 2},
      {"Zg=\nA", 3},
      // Anything after the padding.
      {"Zg===", 4},
      {"Zm8==", 4},
      {"Zg==Zg==", 4},
      {"Zg==\nZ", 5},
      {"Zm8=\r\n=", 6},
  };
  for (const auto& c : cases) {
    auto got = DecodeBase64(c.text);
    ASSERT_FALSE(got.has_value()) << testing::PrintToString(c.text);
    EXPECT_EQ(got.error().message(),
              "illegal base64 data at input byte " + std::to_string(c.position))
        << testing::PrintToString(c.text);
  }
}

TEST(DecodeBase64Test, RoundTripsEveryLength) {
  std::mt19937 rng(7);
  for (size_t size = 0; size < 200; ++size) {
    std::string bytes(size, '\0');
    for (char& b : bytes) b = static_cast<char>(rng());
    const std::string text = EncodeBase64(bytes);
    EXPECT_EQ(text.size(), (size + 2) / 3 * 4);
    auto back = DecodeBase64(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, bytes);
  }
}

// Random texts over the alphabet, "=", line breaks and one stray character: whatever is accepted
// is a well-formed padded text that re-encodes to itself (up to unused low bits), and every error
// points inside the text.
TEST(DecodeBase64Test, AcceptsOnlyWellFormedTexts) {
  static constexpr std::string_view kChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/====\n\r-";
  std::mt19937 rng(3);
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text(rng() % 14, '\0');
    for (char& c : text) c = kChars[rng() % kChars.size()];
    auto got = DecodeBase64(text);
    if (!got) {
      const std::string prefix = "illegal base64 data at input byte ";
      ASSERT_EQ(got.error().message().substr(0, prefix.size()), prefix);
      EXPECT_LE(std::stoul(got.error().message().substr(prefix.size())), text.size()) << text;
      continue;
    }
    ++accepted;
    std::string stripped;
    for (char c : text) {
      if (c != '\n' && c != '\r') stripped += c;
    }
    const std::string again = EncodeBase64(*got);
    ASSERT_EQ(again.size(), stripped.size()) << testing::PrintToString(text);
    const size_t last_data =
        stripped.find('=') == std::string::npos ? stripped.size() : stripped.find('=');
    for (size_t i = 0; i < stripped.size(); ++i) {
      if (i + 1 == last_data && last_data != stripped.size()) continue;  // may hold unused bits
      EXPECT_EQ(again[i], stripped[i]) << testing::PrintToString(text);
    }
  }
  EXPECT_GT(accepted, 100);  // the random texts do reach the success path
}

TEST(Sha256Test, KnownDigestsOneShotAndStreamed) {
  static const struct {
    std::string input;
    std::string hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sha256Hex(c.input), c.hex);
    // Uneven chunk sizes cross the 64-byte block boundary in different places.
    for (size_t chunk : {size_t{1}, size_t{63}, size_t{4096}}) {
      Sha256 hash;
      for (size_t at = 0; at < c.input.size(); at += chunk) {
        hash.Update(std::string_view(c.input).substr(at, chunk));
      }
      EXPECT_EQ(hash.FinishHex(), c.hex) << "chunk " << chunk;
    }
  }
}

}  // namespace
}  // namespace velm
