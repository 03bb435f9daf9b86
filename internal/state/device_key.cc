#include "internal/state/device_key.h"

#include <sodium.h>

#include <cerrno>

#include "internal/json/json_reader.h"
#include "internal/json/json_writer.h"
#include "internal/platform/codec.h"
#include "internal/platform/files.h"

namespace velm::state {
namespace {

std::string bytesOf(const unsigned char* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

ErrorOr<DeviceKey> generate() {
  if (Status ready = EnsureSodium(); !ready) return std::unexpected(ready.error());
  unsigned char seed[crypto_sign_SEEDBYTES];
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
  // The kernel's random source (getrandom); libsodium aborts rather than hand out weak bytes.
  randombytes_buf(seed, sizeof seed);
  crypto_sign_seed_keypair(public_key, secret_key, seed);
  // libsodium's 64-byte secret key is already seed followed by public key.
  DeviceKey key{EncodeBase64(bytesOf(public_key, sizeof public_key)),
                EncodeBase64(bytesOf(secret_key, sizeof secret_key))};
  sodium_memzero(seed, sizeof seed);
  sodium_memzero(secret_key, sizeof secret_key);
  return key;
}

}  // namespace

ErrorOr<std::string> EncodeDeviceKey(const DeviceKey& key) {
  json::Writer w(json::Writer::Style::kIndented);
  w.BeginObject();
  w.Member("public_key_b64", key.PublicKeyB64);
  w.Member("private_key_b64", key.PrivateKeyB64);
  w.EndObject();
  return w.Finish();
}

ErrorOr<DeviceKey> LoadOrCreate(const std::string& path) {
  // The key's own directory (the state directory, also when the key is a link elsewhere) takes
  // the recovery copy of a rewrite in place when none can be made beside the file.
  const std::string recovery_dir = DirName(path);
  ErrorOr<std::string> text = ReadReplacedFile(path, recovery_dir);
  if (text) {
    DeviceKey key;
    Status decoded = json::Decode(*text, [&](json::ObjectReader& r) {
      r.Text("public_key_b64", &key.PublicKeyB64);
      r.Text("private_key_b64", &key.PrivateKeyB64);
    });
    if (!decoded) return std::unexpected(decoded.error());
    return key;
  }
  // Only a missing file means "first start". Any other failure (permissions, I/O, a directory in
  // the way) may hide a key the server already knows, so it must not be replaced.
  if (!HasErrno(text.error(), ENOENT)) return std::unexpected(text.error());

  ErrorOr<DeviceKey> key = generate();
  if (!key) return key;
  if (Status made = MakeDirs(DirName(path), 0700); !made) return std::unexpected(made.error());
  ErrorOr<std::string> encoded = EncodeDeviceKey(*key);
  if (!encoded) return std::unexpected(encoded.error());
  // Through a temporary file and a rename, so that a crash never leaves a half-written key that
  // later starts would fail to read.
  if (Status written = ReplaceFile(path, *encoded, {.recovery_dir = recovery_dir}); !written) {
    return std::unexpected(written.error());
  }
  return key;
}

}  // namespace velm::state
