/*
 * Tests LoadOrCreate on real files, each case in a fresh temporary directory. A first start must
 * create 0700 directories and a 0600 key file in an exact JSON form, holding a pair that libsodium
 * can sign and verify with. A later start must read the same pair back without touching the file.
 * An existing file, good or bad, and every error must leave the disk as it was.
 */
#include "internal/state/device_key.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/platform/codec.h"
#include "internal/testing/temp_dir.h"

namespace velm::state {
namespace {

using velm::testing::ListDir;
using velm::testing::ModeOf;
using velm::testing::ReadTestFile;
using velm::testing::ScopedTempDir;
using velm::testing::WriteTestFile;

TEST(LoadOrCreateTest, FirstStartWritesAWorkingKeyPairInTheExactForm) {
  ScopedTempDir tmp;
  const std::string dir = tmp.Join("var/lib/velm");
  const std::string path = dir + "/device-key.json";
  ErrorOr<DeviceKey> key = LoadOrCreate(path);
  // The error's message is printed so that a failure shows the file system's reason.
  ASSERT_TRUE(key.has_value()) << key.error().message();

  // The outer missing directory gets 0700 as well as the innermost one.
  EXPECT_EQ(ModeOf(tmp.Join("var")), 0700);
  EXPECT_EQ(ModeOf(dir), 0700);
  EXPECT_EQ(ModeOf(path), 0600);
  // Nothing but the key is left in the directory: the temporary file was renamed into place.
  EXPECT_EQ(ListDir(dir), std::vector<std::string>{"device-key.json"});

  // Compared byte for byte: two-space indent, public key first, no trailing line feed.
  EXPECT_EQ(ReadTestFile(path), "{\n  \"public_key_b64\": \"" + key->PublicKeyB64 +
                                    "\",\n  \"private_key_b64\": \"" + key->PrivateKeyB64 +
                                    "\"\n}");
  // 32 bytes make 44 Base64 characters ending in one '=', and 64 bytes make 88 ending in "==", so
  // full padding is kept.
  ASSERT_EQ(key->PublicKeyB64.size(), 44u);
  ASSERT_EQ(key->PrivateKeyB64.size(), 88u);
  EXPECT_EQ(key->PrivateKeyB64.substr(86), "==");
  auto public_key = DecodeBase64(key->PublicKeyB64);
  auto private_key = DecodeBase64(key->PrivateKeyB64);
  ASSERT_TRUE(public_key && private_key);
  ASSERT_EQ(public_key->size(), 32u);
  ASSERT_EQ(private_key->size(), 64u);
  // The private key's second half is the public key, the 64-byte layout of libsodium's secret key.
  EXPECT_EQ(private_key->substr(32), *public_key);

  // The seed really yields this public key, and the pair signs and verifies.
  unsigned char derived_public[32], secret[64];
  // Only the first 32 decoded bytes, the seed, are read by this call.
  crypto_sign_seed_keypair(derived_public, secret,
                           reinterpret_cast<const unsigned char*>(private_key->data()));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(derived_public), 32), *public_key);
  unsigned char sig[64];
  // The decoded 64 bytes serve directly as libsodium's secret key; signing the one-byte message
  // "m" is enough to show that signing and verifying agree.
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>("m"), 1,
                       reinterpret_cast<const unsigned char*>(private_key->data()));
  EXPECT_EQ(crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>("m"), 1,
                                        reinterpret_cast<const unsigned char*>(public_key->data())),
            0);

  // Later starts read the same pair back and leave the file alone.
  struct stat before;
  // The inode and modification time taken here show below that the second call neither renamed a
  // new file into place nor rewrote the old one.
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ErrorOr<DeviceKey> again = LoadOrCreate(path);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->PublicKeyB64, key->PublicKeyB64);
  EXPECT_EQ(again->PrivateKeyB64, key->PrivateKeyB64);
  struct stat after;
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // Another device gets another key.
  ErrorOr<DeviceKey> other = LoadOrCreate(tmp.Join("other.json"));
  ASSERT_TRUE(other.has_value());
  // Two fresh random seeds that gave the same key would fail this.
  EXPECT_NE(other->PublicKeyB64, key->PublicKeyB64);
}

// A directory that already exists is used as it is; only the new key file gets 0600.
TEST(LoadOrCreateTest, ExistingDirectoryKeepsItsMode) {
  ScopedTempDir tmp;
  const std::string dir = tmp.Join("shared");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ASSERT_TRUE(LoadOrCreate(dir + "/key.json").has_value());
  EXPECT_EQ(ModeOf(dir), 0755);
  EXPECT_EQ(ModeOf(dir + "/key.json"), 0600);
}

TEST(LoadOrCreateTest, ExistingFileIsReturnedAsReadOrItsErrorAndNeverReplaced) {
  static const struct {
    const char* name;
    std::string content;
    std::string public_key;
    std::string private_key;
    // Whether a key comes back. When it does, both texts must match exactly, and a key the file
    // lacks reads as empty.
    bool ok;
  } cases[] = {
      {"only the public key", R"({"public_key_b64": "cHVi"})", "cHVi", "", true},
      {"texts not checked", R"({"public_key_b64":"not base64!","private_key_b64":""})",
       "not base64!", "", true},
      {"keys matched without case, later duplicate wins",
       R"({"PUBLIC_KEY_B64":"a","public_key_b64":"b","Private_Key_B64":"c","extra":1})", "b", "c",
       true},
      {"null", "null", "", "", true},
      {"array", R"(["public_key_b64"])", "", "", false},
      {"key of the wrong type", R"({"public_key_b64": 5, "private_key_b64": "p"})", "", "", false},
      {"truncated", R"({"public_key_b64": "cH)", "", "", false},
      {"empty", "", "", "", false},
  };
  for (const auto& c : cases) {
    ScopedTempDir tmp;
    const std::string path = tmp.Join("device-key.json");
    // 0640 differs from the 0600 a written key gets, so an unchanged mode afterwards shows that
    // the file was not replaced.
    WriteTestFile(path, c.content, 0640);
    ErrorOr<DeviceKey> key = LoadOrCreate(path);
    EXPECT_EQ(key.has_value(), c.ok) << c.name;
    if (key) {
      EXPECT_EQ(key->PublicKeyB64, c.public_key) << c.name;
      EXPECT_EQ(key->PrivateKeyB64, c.private_key) << c.name;
    }
    EXPECT_EQ(ReadTestFile(path), c.content) << c.name;
    EXPECT_EQ(ModeOf(path), 0640) << c.name;
    // A single entry means no temporary or recovery file was left beside the key, on success and
    // on failure alike.
    EXPECT_EQ(ListDir(tmp.path()).size(), 1u) << c.name;
  }
}

TEST(LoadOrCreateTest, ReportsErrorsWithoutMakingAKey) {
  ScopedTempDir tmp;
  // A key path that exists but cannot be read as a file (root reads anything, so a directory
  // stands in for an unreadable file).
  const std::string dir_in_the_way = tmp.Join("device-key.json");
  ASSERT_EQ(::mkdir(dir_in_the_way.c_str(), 0700), 0);
  ErrorOr<DeviceKey> key = LoadOrCreate(dir_in_the_way);
  ASSERT_FALSE(key.has_value());
  // The directory opens but the read fails. That error is not ENOENT, so no key is generated.
  EXPECT_EQ(key.error().message(), "read " + dir_in_the_way + ": is a directory");
  // Nothing was written inside the directory.
  EXPECT_TRUE(ListDir(dir_in_the_way).empty());

  // A parent that is a file: neither readable nor creatable.
  WriteTestFile(tmp.Join("plain"), "x");
  // A path through a plain file fails with "not a directory" rather than "does not exist", so
  // LoadOrCreate reports it and creates nothing.
  key = LoadOrCreate(tmp.Join("plain/device-key.json"));
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().message(),
            "open " + tmp.Join("plain/device-key.json") + ": not a directory");
  // The file standing in as parent keeps its content.
  EXPECT_EQ(ReadTestFile(tmp.Join("plain")), "x");
}

}  // namespace
}  // namespace velm::state
