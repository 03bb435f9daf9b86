// Commands issued by the management server and the check that the server really issued them:
// an Ed25519 signature over a fixed nine-line text built from the command's fields.
//
//   json::Decode(body, [&](json::ObjectReader& r) {
//     r.ObjectList<crypto::SignedCommand>(
//         "commands", &commands,
//         [](json::ObjectReader& e, crypto::SignedCommand& c) { crypto::DecodeFields(e, &c); });
//   });
//   crypto::ServerKeys keys{.primary = crypto::DecodePublicKey(config.ServerPublicKey)};
//   if (auto st = crypto::VerifyWithAnyKey(keys, command); !st) reject(st.error());
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

namespace velm::json {
class ObjectReader;
}

namespace velm::crypto {

// One command of a poll reply. Decoded only; the agent never writes it.
struct SignedCommand {
  std::string ID;              // "id"
  std::string DeviceID;        // "device_id"
  std::string Action;          // "action"
  std::string PackageName;     // "package_name"
  std::string PackageVersion;  // "package_version"
  std::string PayloadHash;     // "payload_hash"
  std::string Nonce;           // "nonce"
  int64_t IssuedAtUnix = 0;    // "issued_at_unix"
  int64_t ExpiresAtUnix = 0;   // "expires_at_unix"
  std::string SignatureB64;    // "signature"
};

// Registers the command's JSON keys on `reader`, writing into `*command`, which must outlive the
// decoding. Type errors are reported by the reader's Decode, as for any record.
void DecodeFields(json::ObjectReader& reader, SignedCommand* command);

// The signed text: id, device id, action, package name, package version, payload hash, issue
// time, expiry, nonce, joined by single line feeds with none after the last. Texts go in byte for
// byte; times in plain decimal. Cannot fail.
[[nodiscard]] std::string Canonical(const SignedCommand& command);

// An Ed25519 public key: the 32 bytes its standard Base64 text decodes to.
using PublicKey = std::array<unsigned char, 32>;

// Decodes a public key (standard Base64 of 32 bytes). Errors: "decode public key: <decoder
// error>", "invalid server public key length".
[[nodiscard]] ErrorOr<PublicKey> DecodePublicKey(std::string_view publicKeyB64);

// The keys a command may be signed with, decoded once when the agent starts.
struct ServerKeys {
  // The configured key, or the error its decoding gave, which a command then gets. By default
  // what an empty key gives.
  ErrorOr<PublicKey> primary = std::unexpected(Error("invalid server public key length"));
  // Further keys accepted during a rotation of the server's signing key, in the listed order.
  std::vector<PublicKey> additional;
};

// Checks the command's signature against the server's public key (standard Base64 of 32 bytes).
// Errors, first that applies: "decode public key: <decoder error>", "invalid server public key
// length", "decode signature: <decoder error>", "invalid command signature" (any failure of the
// Ed25519 check itself, a signature that is not 64 bytes included). Touches no file or clock.
[[nodiscard]] Status Verify(std::string_view publicKeyB64, const SignedCommand& command);

// Verify under the primary key, then under each additional key in order: a rotation of the
// server's signing key lists the new (or the old) key as an additional one. Succeeds when any key
// verifies; a command that verifies under none gets the primary key's error (its decoding error
// when it has none), so that the texts are those of Verify.
[[nodiscard]] Status VerifyWithAnyKey(const ServerKeys& keys, const SignedCommand& command);

// The additional keys of a configuration sorted into those worth trying (decoded, in the listed
// order) and one line per key left
// out: "additional server key N: <reason>" (N counts from 1), where the reason is the decoding
// error Verify would give ("decode public key: ...", "invalid server public key length"), "same
// as the primary key" or "same as additional server key M".
struct AdditionalKeys {
  std::vector<PublicKey> usable;
  std::vector<std::string> problems;
  std::vector<size_t> problem_keys;  // for each problem, the index in the list of its key (from 0)
};
[[nodiscard]] AdditionalKeys SelectAdditionalKeys(std::string_view primaryB64,
                                                  std::span<const std::string> listedB64);

// The check Verify makes of a public key (standard Base64 of 32 bytes), with its errors:
// "decode public key: <decoder error>" or "invalid server public key length".
[[nodiscard]] Status CheckPublicKey(std::string_view publicKeyB64);

// The check behind Verify for any message: pure Ed25519 (no pre-hashing, no context) of
// `message` under the key, with the same errors in the same order. Verify passes Canonical(command)
// and the command's signature text.
[[nodiscard]] Status VerifyMessage(std::string_view publicKeyB64, std::string_view message,
                                   std::string_view signatureB64);

// The same under a decoded key: "decode signature: <decoder error>" or "invalid command
// signature".
[[nodiscard]] Status VerifyMessage(const PublicKey& key, std::string_view message,
                                   std::string_view signatureB64);

}  // namespace velm::crypto
