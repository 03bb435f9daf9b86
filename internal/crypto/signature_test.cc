/*
 * Tests the Ed25519 command check from end to end: the layout of the canonical text, verification
 * against fixed test vectors with every single-bit flip, refusal of a non-canonical S and of
 * small-order points, the order in which Verify reports errors, key rotation through
 * SelectAdditionalKeys and VerifyWithAnyKey, and JSON poll entries that are decoded and then
 * verified. One server key pair, built from the third vector's seed, signs the test messages.
 * Small helpers turn hex into bytes, flip one bit, and reduce a Status to its message text, where
 * an empty string means success.
 */
#include "internal/crypto/signature.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <climits>
#include <random>
#include <string>
#include <vector>

#include "internal/platform/codec.h"
#include "internal/testing/signed_command.h"
#include "internal/testing/signing_key.h"

namespace velm::crypto {
namespace {

// The output starts at half the hex length and is cut to the count sodium_hex2bin reports, so an
// empty hex string (vector 1's message) gives an empty message. A decoding failure is a non-fatal
// EXPECT, so the test goes on with whatever was written.
std::string fromHex(std::string_view hex) {
  std::string bytes(hex.size() / 2, '\0');
  size_t written = 0;
  EXPECT_EQ(sodium_hex2bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), hex.data(),
                           hex.size(), nullptr, &written, nullptr),
            0);
  bytes.resize(written);
  return bytes;
}

// Takes the bytes by value, so the caller's copy stays intact. Bit numbering is little-endian
// within each byte: bit 10 toggles 0x04 in byte 1.
std::string flipBit(std::string bytes, size_t bit) {
  bytes[bit / 8] = static_cast<char>(bytes[bit / 8] ^ (1 << (bit % 8)));
  return bytes;
}

// Collapses a Status into one comparable string, so a single EXPECT_EQ checks both the outcome and
// the exact error text, with "" standing for success.
std::string message(const Status& status) { return status ? "" : status.error().message(); }

// Published Ed25519 test vectors 1 to 3 of RFC 8032 (pure Ed25519).
struct RfcVector {
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};
// Each entry holds hex texts; fromHex turns them into raw bytes before use.
const RfcVector kRfcVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "4"
     "6bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d"
     "8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc"
     "6"
     "594a7c15e9716ed28dc027beceea1ec40a"},
};

// The server's key pair in these tests: RFC 8032 vector 3, whose Base64 public key starts with "/".
struct ServerKey {
  ServerKey() { EXPECT_TRUE(EnsureSodium().has_value()); }
  std::string Sign(std::string_view text) const { return key.Sign(text); }
  const velm::testing::SigningKey key =
      velm::testing::SigningKey::FromSeed(fromHex(kRfcVectors[2].seed));
  // Declared after key, so it is initialised from a key that already exists; swapping the two
  // members would read key before it is built.
  const std::string public_b64 = key.PublicKeyB64();
};

// The package fields stay empty, so the canonical text has three empty lines between the action
// and the issue time.
SignedCommand exampleCommand() {
  SignedCommand c;
  c.ID = "c-1";
  c.DeviceID = "d-1";
  c.Action = "HEALTH_CHECK";
  c.IssuedAtUnix = 100;
  c.ExpiresAtUnix = 700;
  c.Nonce = "n-1";
  return c;
}

TEST(CanonicalTest, NineLinesNonceLast) {
  SignedCommand negative = exampleCommand();
  negative.IssuedAtUnix = -5;
  negative.ExpiresAtUnix = 0;
  SignedCommand extremes = exampleCommand();
  extremes.IssuedAtUnix = INT64_MIN;
  extremes.ExpiresAtUnix = INT64_MAX;
  SignedCommand line_feeds = exampleCommand();
  line_feeds.PackageName = "a\nb";
  line_feeds.Nonce = "\n";
  SignedCommand raw_bytes = exampleCommand();
  // Built with an explicit length of 8 so that the embedded NUL and the bytes after it stay in the
  // field.
  raw_bytes.PayloadHash = std::string(" \t\"\\\xff\0x ", 8);
  // Set to show that the signature text never reaches the canonical text.
  raw_bytes.SignatureB64 = "not part of the text";
  static const struct {
    const char* name;
    SignedCommand command;
    std::string text;
  } cases[] = {
      {"example", exampleCommand(), "c-1\nd-1\nHEALTH_CHECK\n\n\n\n100\n700\nn-1"},
      {"empty", SignedCommand{}, "\n\n\n\n\n\n0\n0\n"},
      {"negative and zero", negative, "c-1\nd-1\nHEALTH_CHECK\n\n\n\n-5\n0\nn-1"},
      {"extremes", extremes,
       "c-1\nd-1\nHEALTH_CHECK\n\n\n\n-9223372036854775808\n9223372036854775807\nn-1"},
      {"line feeds", line_feeds, "c-1\nd-1\nHEALTH_CHECK\na\nb\n\n\n100\n700\n\n"},
      {"bytes kept as given", raw_bytes,
       "c-1\nd-1\nHEALTH_CHECK\n\n\n" + std::string(" \t\"\\\xff\0x ", 8) + "\n100\n700\nn-1"},
  };
  for (const auto& c : cases) EXPECT_EQ(Canonical(c.command), c.text) << c.name;
  // 4 ("c-1\n") + 4 ("d-1\n") + 13 ("HEALTH_CHECK\n") + 3 empty lines + 4 ("100\n") + 4 ("700\n")
  // + 3 ("n-1") = 35 bytes.
  EXPECT_EQ(Canonical(exampleCommand()).size(), 35u);
}

TEST(VerifyMessageTest, RfcVectorsVerifyAndEverySingleBitFlipFails) {
  for (const auto& v : kRfcVectors) {
    const std::string key = fromHex(v.public_key);
    const std::string msg = fromHex(v.message);
    const std::string sig = fromHex(v.signature);
    // ASSERT here: if the untouched vector fails, the thousands of flip checks below would prove
    // nothing.
    ASSERT_EQ(message(VerifyMessage(EncodeBase64(key), msg, EncodeBase64(sig))), "")
        << v.public_key;
    // All 512 signature bits are tried; every one must fail with the single check text, whether
    // the flip hits R or S.
    for (size_t bit = 0; bit < sig.size() * 8; ++bit) {
      EXPECT_EQ(message(VerifyMessage(EncodeBase64(key), msg, EncodeBase64(flipBit(sig, bit)))),
                "invalid command signature")
          << "signature bit " << bit;
    }
    // A flipped key may no longer decode to a curve point; that is still reported as "invalid
    // command signature", because every libsodium failure maps to that one text.
    for (size_t bit = 0; bit < key.size() * 8; ++bit) {
      EXPECT_EQ(message(VerifyMessage(EncodeBase64(flipBit(key, bit)), msg, EncodeBase64(sig))),
                "invalid command signature")
          << "key bit " << bit;
    }
    // Vector 1 has an empty message, so for it this loop runs zero times.
    for (size_t bit = 0; bit < msg.size() * 8; ++bit) {
      EXPECT_EQ(message(VerifyMessage(EncodeBase64(key), flipBit(msg, bit), EncodeBase64(sig))),
                "invalid command signature")
          << "message bit " << bit;
    }
  }
}

TEST(VerifyMessageTest, RejectsWhatOnlyALaxVerifierWouldAccept) {
  const RfcVector& v = kRfcVectors[1];
  const std::string key = fromHex(v.public_key);
  const std::string msg = fromHex(v.message);
  // S + L passes the verification equation, but S must be below the group order L.
  std::string high_s = fromHex(v.signature);
  // The group order, written little-endian to match the byte order of S.
  const std::string order = fromHex(
      "edd3f55c1a631258d69cf7a2def9de14"
      "00000000000000000000000000000010");
  unsigned carry = 0;
  // Adds L to S (bytes 32 to 63 of the signature) byte by byte, least significant byte first,
  // carrying into the next byte.
  for (size_t i = 0; i < 32; ++i) {
    const unsigned sum =
        static_cast<unsigned char>(high_s[32 + i]) + static_cast<unsigned char>(order[i]) + carry;
    high_s[32 + i] = static_cast<char>(sum & 0xff);
    carry = sum >> 8;
  }
  // A carry out of the top byte would need a 33rd byte; zero carry keeps the signature at 64
  // bytes, so it reaches the library's own check instead of failing the length check.
  ASSERT_EQ(carry, 0u);
  // The neutral point as key, R the neutral point and S = 0 satisfy the equation for every
  // message; so do other small-order keys with a suitable R.
  const std::string neutral = "\x01" + std::string(31, '\0');
  const std::string zeros(32, '\0');
  static const struct {
    const char* name;
    std::string key;
    std::string sig;
  } cases[] = {
      {"non-canonical S", key, high_s},
      {"neutral key, neutral R, zero S", neutral, neutral + zeros},
      {"order-4 key (all zero), neutral R, zero S", zeros, neutral + zeros},
      {"neutral key, valid signature of another key", neutral, fromHex(v.signature)},
  };
  // Each case has a 32-byte key and a 64-byte signature, so all four pass decoding and the length
  // check and are refused by libsodium itself.
  for (const auto& c : cases) {
    EXPECT_EQ(message(VerifyMessage(EncodeBase64(c.key), msg, EncodeBase64(c.sig))),
              "invalid command signature")
        << c.name;
  }
}

// RFC 8032's check accepts R = the neutral point with S = k*a whenever [S]B = R + [k]A holds;
// libsodium refuses a small-order R, and so do we, even under a real key.
TEST(VerifyMessageTest, RefusesASmallOrderREvenWhereTheRfcEquationHolds) {
  ASSERT_TRUE(EnsureSodium().has_value());
  const ServerKey server;
  const std::string msg = "c-1\nd-1\nHEALTH_CHECK\n\n\n\n100\n700\nn-1";
  // The secret scalar a: the clamped first half of SHA-512 of the seed.
  const std::string seed = fromHex(kRfcVectors[2].seed);
  unsigned char h[crypto_hash_sha512_BYTES];
  crypto_hash_sha512(h, reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  // Ed25519 clamping: clear the low three bits, clear bit 255, set bit 254.
  h[0] &= 248;
  h[31] &= 127;
  h[31] |= 64;
  // crypto_core_ed25519_scalar_reduce takes 64 bytes, so the 32-byte scalar is zero-padded before
  // it is reduced mod L.
  unsigned char wide[64] = {};
  std::copy(h, h + 32, wide);
  unsigned char a[32];
  crypto_core_ed25519_scalar_reduce(a, wide);
  // k = SHA-512(R || A || M) mod L, with R the neutral point.
  const std::string r = "\x01" + std::string(31, '\0');
  const std::string hashed = r + server.key.PublicKey() + msg;
  unsigned char k_wide[crypto_hash_sha512_BYTES];
  crypto_hash_sha512(k_wide, reinterpret_cast<const unsigned char*>(hashed.data()), hashed.size());
  unsigned char k[32], s[32];
  crypto_core_ed25519_scalar_reduce(k, k_wide);
  // S = k*a mod L. With R the neutral point, [S]B = [k*a]B = [k]A, so the equation holds without R
  // adding anything.
  crypto_core_ed25519_scalar_mul(s, k, a);
  // The RFC's equation holds: [S]B equals [k]A, and R adds nothing.
  unsigned char sb[32], ka[32];
  // The noclamp variants are needed because s and k are already reduced scalars; clamping them
  // would change the values and break the equality.
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(sb, s), 0);
  ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(
                ka, k, reinterpret_cast<const unsigned char*>(server.key.PublicKey().data())),
            0);
  ASSERT_EQ(std::string(reinterpret_cast<char*>(sb), 32),
            std::string(reinterpret_cast<char*>(ka), 32));

  // R || S is exactly 64 bytes, so it passes the length check; only libsodium's refusal of a
  // small-order R stops it.
  const std::string signature = r + std::string(reinterpret_cast<const char*>(s), 32);
  EXPECT_EQ(message(VerifyMessage(server.public_b64, msg, EncodeBase64(signature))),
            "invalid command signature");
  // The same key and message with an ordinary signature pass.
  EXPECT_EQ(message(VerifyMessage(server.public_b64, msg, EncodeBase64(server.Sign(msg)))), "");
}

TEST(VerifyTest, ErrorsInOrderOfPrecedence) {
  const ServerKey server;
  const SignedCommand command = exampleCommand();
  const std::string good_sig = server.Sign(Canonical(command));
  // 44 'k' characters cut to 33 bytes, then encoded, so the text is valid Base64 of the wrong
  // length.
  const std::string key33 = EncodeBase64(std::string(server.public_b64.size(), 'k').substr(0, 33));
  const std::string key31 = EncodeBase64(std::string(31, 'k'));
  std::string url_safe_key = server.public_b64;  // "/FHN...": the URL-safe form starts with "_"
  url_safe_key[0] = '_';
  std::string key_with_breaks = server.public_b64;
  // The decoder skips line breaks: the "line breaks in key" case expects success.
  key_with_breaks.insert(20, "\r\n");
  key_with_breaks += "\n";
  static const struct {
    const char* name;
    std::string key;
    std::string sig;
    std::string error;
  } cases[] = {
      {"valid", server.public_b64, EncodeBase64(good_sig), ""},
      {"line breaks in key", key_with_breaks, EncodeBase64(good_sig), ""},
      {"url-safe key, broken signature", url_safe_key, "-",
       "decode public key: illegal base64 data at input byte 0"},
      {"url-safe plus", "PUAXw-hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=", EncodeBase64(good_sig),
       "decode public key: illegal base64 data at input byte 5"},
      {"key missing padding", server.public_b64.substr(0, 43), EncodeBase64(good_sig),
       "decode public key: illegal base64 data at input byte 40"},
      {"empty key, broken signature", "", "-", "invalid server public key length"},
      {"31-byte key", key31, EncodeBase64(good_sig), "invalid server public key length"},
      {"33-byte key, broken signature", key33, "***", "invalid server public key length"},
      {"broken signature", server.public_b64, "-",
       "decode signature: illegal base64 data at input byte 0"},
      {"signature missing padding", server.public_b64, EncodeBase64(good_sig).substr(0, 86),
       "decode signature: illegal base64 data at input byte 84"},
      {"empty signature", server.public_b64, "", "invalid command signature"},
      {"63-byte signature", server.public_b64, EncodeBase64(good_sig.substr(0, 63)),
       "invalid command signature"},
      {"65-byte signature", server.public_b64, EncodeBase64(good_sig + "x"),
       "invalid command signature"},
      {"signature by another key", EncodeBase64(fromHex(kRfcVectors[0].public_key)),
       EncodeBase64(good_sig), "invalid command signature"},
  };
  // Only the signature changes between cases; the signed text stays the same.
  for (const auto& c : cases) {
    SignedCommand signed_command = command;
    signed_command.SignatureB64 = c.sig;
    EXPECT_EQ(message(Verify(c.key, signed_command)), c.error) << c.name;
  }
}

TEST(VerifyWithAnyKeyTest, AnyListedKeyVerifiesAndNoneGivesThePrimaryKeysError) {
  // Listed as an additional key to act as the new key of a rotation.
  const ServerKey server;  // the new key of a rotation, listed as an additional one
  const std::string old_key = EncodeBase64(fromHex(kRfcVectors[0].public_key));
  const std::string other_key = EncodeBase64(fromHex(kRfcVectors[1].public_key));
  SignedCommand command = exampleCommand();
  command.SignatureB64 = EncodeBase64(server.Sign(Canonical(command)));
  SignedCommand forged = command;
  // Changes a signed field while keeping the original signature.
  forged.Action = "REBOOT";
  static const struct {
    const char* name;
    std::string primary;
    std::vector<std::string> additional;
    const SignedCommand* command;
    std::string error;
  } cases[] = {
      {"primary signs", server.public_b64, {}, &command, ""},
      {"second listed key signs", old_key, {other_key, server.public_b64}, &command, ""},
      {"no key signs", old_key, {other_key}, &command, "invalid command signature"},
      {"changed command", old_key, {server.public_b64}, &forged, "invalid command signature"},
      {"broken primary, listed key signs", "AB-D", {server.public_b64}, &command, ""},
      {"broken primary, no key signs",
       "AB-D",
       {other_key},
       &command,
       "decode public key: illegal base64 data at input byte 2"},
  };
  for (const auto& c : cases) {
    // Built the way the header's example does, with the additional keys filtered by
    // SelectAdditionalKeys.
    const ServerKeys keys{.primary = DecodePublicKey(c.primary),
                          .additional = SelectAdditionalKeys(c.primary, c.additional).usable};
    // No listed key may be dropped, so each case tests VerifyWithAnyKey rather than the filtering.
    ASSERT_EQ(keys.additional.size(), c.additional.size()) << c.name;
    // When nothing verifies, the primary's error comes back: "invalid command signature" for a
    // valid primary, and the decoder error of "AB-D" (the '-' at byte 2) for a broken one.
    EXPECT_EQ(message(VerifyWithAnyKey(keys, *c.command)), c.error) << c.name;
  }
}

TEST(SelectAdditionalKeysTest, BadAndRepeatedKeysAreLeftOutWithAReason) {
  const ServerKey server;
  const std::string a = EncodeBase64(fromHex(kRfcVectors[0].public_key));
  const std::string b = EncodeBase64(fromHex(kRfcVectors[1].public_key));
  std::string url_safe = server.public_b64;
  url_safe[0] = '_';
  // Primary is server.public_b64. By index: 0 usable; 1 same as the primary; 2 empty, so zero
  // bytes fail on length; 3 URL-safe, so it fails to decode; 4 repeats index 0; 5 usable.
  const std::vector<std::string> listed = {a, server.public_b64, "", url_safe, a, b};
  AdditionalKeys keys = SelectAdditionalKeys(server.public_b64, listed);
  EXPECT_EQ(keys.usable, (std::vector<PublicKey>{*DecodePublicKey(a), *DecodePublicKey(b)}));
  EXPECT_EQ(keys.problems,
            (std::vector<std::string>{
                "additional server key 2: same as the primary key",
                "additional server key 3: invalid server public key length",
                "additional server key 4: decode public key: illegal base64 data at input byte 0",
                "additional server key 5: same as additional server key 1",
            }));
  // Indices count from 0, one below the N in the matching problem text.
  EXPECT_EQ(keys.problem_keys, (std::vector<size_t>{1, 2, 3, 4}));

  // The check of one key gives the reasons above for a key that does not decode.
  EXPECT_TRUE(CheckPublicKey(a));
  EXPECT_EQ(CheckPublicKey("").error().message(), "invalid server public key length");
  EXPECT_EQ(CheckPublicKey(url_safe).error().message(),
            "decode public key: illegal base64 data at input byte 0");
}

TEST(VerifyTest, DecoderErrorStaysRetrievable) {
  SignedCommand command = exampleCommand();
  Status status = Verify("AB-D", command);
  ASSERT_FALSE(status);
  ASSERT_NE(status.error().cause(), nullptr);
  // Wrap keeps the decoder's own error as the cause, so a caller can read it without the "decode
  // public key: " prefix.
  EXPECT_EQ(status.error().cause()->message(), "illegal base64 data at input byte 2");
}

TEST(VerifyTest, SignatureCoversExactlyTheNineFieldsInSignedOrder) {
  const ServerKey server;
  SignedCommand base = exampleCommand();
  base.PackageName = "firefox-esr";
  base.PackageVersion = "115.0";
  base.PayloadHash = "ab12";
  // Verify compares the times only as signed text; it reads no clock.
  base.IssuedAtUnix = -5;  // times are signed data only: a long-expired command still verifies
  base.ExpiresAtUnix = 0;
  base.SignatureB64 = EncodeBase64(server.Sign(Canonical(base)));
  ASSERT_EQ(message(Verify(server.public_b64, base)), "");

  // Line breaks inside the signature text change nothing.
  SignedCommand wrapped = base;
  // Inserting at 76 before 30 keeps the first insertion at its intended place, since the later
  // insertion only shifts bytes after 30.
  wrapped.SignatureB64.insert(76, "\r\n");
  wrapped.SignatureB64.insert(30, "\n");
  wrapped.SignatureB64 += "\r\n";
  EXPECT_EQ(message(Verify(server.public_b64, wrapped)), "");

  // One byte changed in any signed field breaks it.
  static const struct {
    const char* name;
    void (*change)(SignedCommand&);
  } changes[] = {
      {"id", [](SignedCommand& c) { c.ID += "x"; }},
      {"device id", [](SignedCommand& c) { c.DeviceID[0] = 'e'; }},
      {"action", [](SignedCommand& c) { c.Action = "HEALTH_CHECk"; }},
      {"package name", [](SignedCommand& c) { c.PackageName.pop_back(); }},
      {"package version", [](SignedCommand& c) { c.PackageVersion = "115.1"; }},
      {"payload hash", [](SignedCommand& c) { c.PayloadHash = "Ab12"; }},
      {"nonce", [](SignedCommand& c) { c.Nonce = "n-2"; }},
      {"issued", [](SignedCommand& c) { c.IssuedAtUnix = 5; }},
      {"expires", [](SignedCommand& c) { c.ExpiresAtUnix = 1; }},
      {"line feed moved between fields",
       [](SignedCommand& c) {
         // Moves "115.0" into the name and empties the version; this adds an extra empty line to
         // the text, so the signature fails.
         c.PackageName += "\n115.0";
         c.PackageVersion = "";
       }},
  };
  for (const auto& change : changes) {
    SignedCommand changed = base;
    change.change(changed);
    EXPECT_EQ(message(Verify(server.public_b64, changed)), "invalid command signature")
        << change.name;
  }

  // Signed with the nonce in the record's own place, before the two times.
  const std::string record_order = base.ID + "\n" + base.DeviceID + "\n" + base.Action + "\n" +
                                   base.PackageName + "\n" + base.PackageVersion + "\n" +
                                   base.PayloadHash + "\n" + base.Nonce + "\n-5\n0";
  SignedCommand misordered = base;
  misordered.SignatureB64 = EncodeBase64(server.Sign(record_order));
  EXPECT_EQ(message(Verify(server.public_b64, misordered)), "invalid command signature");
}

TEST(VerifyTest, LineFeedsInsideFieldsAreSignedAsJoined) {
  const ServerKey server;
  SignedCommand command = exampleCommand();
  command.PackageName = "a\nb";
  command.Nonce = "n\n";
  command.SignatureB64 =
      EncodeBase64(server.Sign("c-1\nd-1\nHEALTH_CHECK\na\nb\n\n\n100\n700\nn\n"));
  EXPECT_EQ(message(Verify(server.public_b64, command)), "");
}

TEST(DecodeSignedCommandTest, DecodesTheRecordKeys) {
  const std::string big(1 << 20, 'x');
  static const struct {
    const char* name;
    std::string json;
    // An empty string can mark an expected failure because every successful decode has a canonical
    // text with eight line feeds, so it is never empty.
    std::string canonical;  // of the decoded command; empty when decoding must fail
  } cases[] = {
      {"all keys",
       R"({"id":"c-1","device_id":"d-1","action":"INSTALL_PACKAGE","package_name":"vim",)"
       R"("package_version":"2:9.0","payload_hash":"ab","nonce":"n-1","issued_at_unix":100,)"
       R"("expires_at_unix":-700,"signature":"c2ln","unknown":[1,{"id":"no"}]})",
       "c-1\nd-1\nINSTALL_PACKAGE\nvim\n2:9.0\nab\n100\n-700\nn-1"},
      {"keys in other case", R"({"ID":"c","Device_Id":"d","ISSUED_AT_UNIX":1,"Nonce":"n"})",
       "c\nd\n\n\n\n\n1\n0\nn"},
      {"empty object", "{}", "\n\n\n\n\n\n0\n0\n"},
      {"nulls leave fields empty", R"({"id":null,"issued_at_unix":null})", "\n\n\n\n\n\n0\n0\n"},
      {"escaped line feeds", R"({"id":"a\nb","nonce":"\n"})", "a\nb\n\n\n\n\n\n0\n0\n\n"},
      {"invalid UTF-8 becomes U+FFFD", "{\"id\":\"\xff\"}", "\xef\xbf\xbd\n\n\n\n\n\n0\n0\n"},
      {"int64 limits",
       R"({"issued_at_unix":-9223372036854775808,"expires_at_unix":9223372036854775807})",
       "\n\n\n\n\n\n-9223372036854775808\n9223372036854775807\n"},
      {"huge field", R"({"id":")" + big + R"("})", big + "\n\n\n\n\n\n0\n0\n"},
      {"time out of range", R"({"expires_at_unix":9223372036854775808})", ""},
      {"time with fraction", R"({"expires_at_unix":1.5})", ""},
      {"time with exponent", R"({"expires_at_unix":1e3})", ""},
      {"time as text", R"({"expires_at_unix":"15"})", ""},
      {"text as number", R"({"id":5})", ""},
      {"truncated", R"({"id":"c-1")", ""},
      {"not an object", R"(["c-1"])", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    ErrorOr<SignedCommand> command = testing::DecodeSignedCommand(c.json);
    if (c.canonical.empty()) {
      EXPECT_FALSE(command.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(command.has_value()) << c.name << ": " << command.error().message();
    EXPECT_EQ(Canonical(*command), c.canonical) << c.name;
  }
  // The signature and the colon inside the version are checked directly, since Canonical leaves
  // the signature out.
  ErrorOr<SignedCommand> full = testing::DecodeSignedCommand(cases[0].json);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->SignatureB64, "c2ln");
  EXPECT_EQ(full->PackageVersion, "2:9.0");
}

TEST(DecodeSignedCommandTest, DecodedCommandVerifies) {
  const ServerKey server;
  SignedCommand command = exampleCommand();
  const std::string sig = EncodeBase64(server.Sign(Canonical(command)));
  ErrorOr<SignedCommand> parsed = testing::DecodeSignedCommand(
      R"({"id":"c-1","device_id":"d-1","action":"HEALTH_CHECK","package_name":"",)"
      R"("package_version":"","payload_hash":"","nonce":"n-1","issued_at_unix":100,)"
      R"("expires_at_unix":700,"signature":")" +
      sig.substr(0, 40) + "\\r\\n" + sig.substr(40) + "\"}");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(message(Verify(server.public_b64, *parsed)), "");
  // Everything empty: the empty signature decodes to no bytes and fails the check itself.
  ErrorOr<SignedCommand> empty = testing::DecodeSignedCommand("{}");
  ASSERT_TRUE(empty.has_value());
  // An empty signature decodes to zero bytes and fails the 64-byte check.
  EXPECT_EQ(message(Verify(server.public_b64, *empty)), "invalid command signature");
}

// Damaged poll entries never get past the check: a command decodes or not, and then fails Verify
// unless the damage missed every signed byte.
TEST(DecodeSignedCommandTest, DamagedCommandsAreRejected) {
  const ServerKey server;
  SignedCommand original = exampleCommand();
  original.PackageName = "vim";
  original.SignatureB64 = EncodeBase64(server.Sign(Canonical(original)));
  const std::string json =
      R"({"id":"c-1","device_id":"d-1","action":"HEALTH_CHECK","package_name":"vim",)"
      R"("nonce":"n-1","issued_at_unix":100,"expires_at_unix":700,"signature":")" +
      original.SignatureB64 + "\"}";
  ASSERT_TRUE(testing::DecodeSignedCommand(json).has_value());
  // A fixed seed makes the 3000 rounds the same on every run, so a failure can be reproduced.
  std::mt19937 rng(5);
  for (int round = 0; round < 3000; ++round) {
    std::string damaged = json;
    const size_t at = rng() % damaged.size();
    // Half the rounds overwrite one byte with a random value; the others delete 1 to 4 bytes
    // starting at the chosen position.
    if (rng() % 2) {
      damaged[at] = static_cast<char>(rng());
    } else {
      damaged.erase(at, 1 + rng() % 4);
    }
    ErrorOr<SignedCommand> command = testing::DecodeSignedCommand(damaged);
    // Damage the decoder refuses counts as rejected and needs no further check.
    if (!command) continue;
    const Status verified = Verify(server.public_b64, *command);
    // Rejection is demanded only when the signed text changed. Damage that leaves those fields
    // intact, such as damage in whitespace or in keys not among the signed fields, gets no
    // assertion.
    if (Canonical(*command) != Canonical(original)) {
      EXPECT_FALSE(verified.has_value()) << damaged;
    }
  }
}

}  // namespace
}  // namespace velm::crypto
