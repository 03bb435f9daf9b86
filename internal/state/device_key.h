// The device's Ed25519 key pair, generated on the first start and kept in a small JSON file.
// The public key is the device's identity during enrollment.
//
//   ErrorOr<state::DeviceKey> key = state::LoadOrCreate("/var/lib/velm-corvane/device-key.json");
//   if (!key) return std::unexpected(key.error());
#pragma once

#include <string>

#include "internal/platform/error.h"

namespace velm::json {
class ObjectReader;
class Writer;
}  // namespace velm::json

namespace velm::state {

// Both keys in standard Base64 with padding. Texts read from the file are returned as they are,
// unchecked (they may be empty or not Base64 at all).
struct DeviceKey {
  std::string PublicKeyB64;   // "public_key_b64": 32-byte public key, 44 characters
  std::string PrivateKeyB64;  // "private_key_b64": 32-byte seed + public key, 88 characters
};

// Reads the key file at `path` (finishing an interrupted in-place save first, see
// ReadReplacedFile). When it does not exist, generates a key pair from a fresh random seed, creates
// missing directories (0700), writes the file (0600, by ReplaceFile with the file's directory as
// the recovery directory) and returns the pair only once it is on disk. Errors: the file system's
// ("open PATH: permission denied", "mkdir DIR: ...", "rename ...") or the JSON reader's. A file
// that exists but cannot be read is an error, never overwritten.
[[nodiscard]] ErrorOr<DeviceKey> LoadOrCreate(const std::string& path);

// The file's form: an indented object with the two keys in this order, no trailing line feed.
[[nodiscard]] ErrorOr<std::string> EncodeDeviceKey(const DeviceKey& key);

}  // namespace velm::state
