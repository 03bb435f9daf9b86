// The development server's Ed25519 signing key, kept in its state directory so that agents
// configured with its public key stay valid across restarts of the server.
//
//   auto key = LoadOrCreateServerKey("/var/tmp/velm-dev");
//   std::cout << "public_key=" << key->PublicKeyB64() << "\n";
//   std::string signature_b64 = key->SignB64(crypto::Canonical(command));
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace velm::devserver {

// Name of the key file inside the state directory.
inline constexpr std::string_view kServerKeyFile = "server-key.json";
// Name of the key a rotation replaced, kept beside it.
inline constexpr std::string_view kPreviousServerKeyFile = "previous-server-key.json";
// Name of the key that signs release manifests: another key than the one signing commands, so
// that it can be kept offline and whoever runs the management server cannot publish releases.
inline constexpr std::string_view kReleaseKeyFile = "release-key.json";

struct ServerKey {
  std::string public_key;  // 32 bytes
  std::string secret_key;  // 64 bytes: the seed followed by the public key

  // The public key as the agent's configuration takes it: standard Base64 of the 32 bytes.
  std::string PublicKeyB64() const;
  // A detached pure Ed25519 signature of `message`, in standard Base64 (88 characters).
  std::string SignB64(std::string_view message) const;
};

// Reads STATE_DIR/server-key.json, or, when it does not exist, creates STATE_DIR (mode 0700, an
// existing directory is left as it is) and writes a fresh key pair there with mode 0600. Whoever
// can replace the key signs commands for every agent that trusts it, so the server refuses to
// start (errors "PATH: ...") when the state directory or the key file is not owned by the user
// running it or is writable by group or others, when the key file is open to group or others, is
// not a regular file (a symbolic link is never followed), or does not hold a consistent key pair.
// A new key file is created exclusively (O_EXCL|O_NOFOLLOW): nothing found at its name is reused.
// Other errors: the file system's. Initialises libsodium, which the rest of the server relies on
// for its random values.
[[nodiscard]] ErrorOr<ServerKey> LoadOrCreateServerKey(const std::string& state_dir);

// The release key of STATE_DIR/release-key.json, read or made exactly as LoadOrCreateServerKey
// reads or makes the signing key, with the same checks and errors.
[[nodiscard]] ErrorOr<ServerKey> LoadOrCreateReleaseKey(const std::string& state_dir);

// A rotation of the signing key: the new key that signs from now on and the one it replaced.
struct RotatedServerKeys {
  ServerKey current;
  ServerKey previous;
};

// Replaces the signing key in STATE_DIR: the key found there (checked as LoadOrCreateServerKey
// checks it) is kept as previous-server-key.json, replacing an older one, and a fresh key pair
// becomes server-key.json. Agents that list the new public key among their additional server keys
// accept commands signed by it; the previous key stays at hand until every agent has it. Errors:
// those of LoadOrCreateServerKey, "PATH: no key to rotate" when there is none yet, and the file
// system's (the previous key is put back when the new one cannot be written).
[[nodiscard]] ErrorOr<RotatedServerKeys> RotateServerKey(const std::string& state_dir);

// The state directory used when none is given, private to the user:
// "$XDG_STATE_HOME/velm-dev-server" when `xdg_state_home` is an absolute path, otherwise
// "$HOME/.local/state/velm-dev-server" (the default of that variable). The caller passes the two
// variables (null when unset). Error when neither is an absolute path: "no per-user state directory
// (neither XDG_STATE_HOME nor HOME is an absolute path); pass --state-dir".
[[nodiscard]] ErrorOr<std::string> DefaultStateDir(const char* xdg_state_home, const char* home);

}  // namespace velm::devserver
