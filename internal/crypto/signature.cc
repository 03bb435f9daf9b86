#include "internal/crypto/signature.h"

#include <sodium.h>

#include <algorithm>
#include <string>
#include <tuple>

#include "internal/json/json_reader.h"
#include "internal/platform/codec.h"

namespace velm::crypto {

void DecodeFields(json::ObjectReader& reader, SignedCommand* command) {
  reader.Text("id", &command->ID);
  reader.Text("device_id", &command->DeviceID);
  reader.Text("action", &command->Action);
  reader.Text("package_name", &command->PackageName);
  reader.Text("package_version", &command->PackageVersion);
  reader.Text("payload_hash", &command->PayloadHash);
  reader.Text("nonce", &command->Nonce);
  reader.Int("issued_at_unix", &command->IssuedAtUnix);
  reader.Int("expires_at_unix", &command->ExpiresAtUnix);
  reader.Text("signature", &command->SignatureB64);
}

std::string Canonical(const SignedCommand& command) {
  // The nonce closes the text, after the two times, although the record keeps it before them:
  // that is the order the server signs.
  std::string text;
  text.reserve(command.ID.size() + command.DeviceID.size() + command.Action.size() +
               command.PackageName.size() + command.PackageVersion.size() +
               command.PayloadHash.size() + command.Nonce.size() + 48);
  for (std::string_view line :
       {std::string_view(command.ID), std::string_view(command.DeviceID),
        std::string_view(command.Action), std::string_view(command.PackageName),
        std::string_view(command.PackageVersion), std::string_view(command.PayloadHash)}) {
    text += line;
    text += '\n';
  }
  text += std::to_string(command.IssuedAtUnix);
  text += '\n';
  text += std::to_string(command.ExpiresAtUnix);
  text += '\n';
  text += command.Nonce;
  return text;
}

static_assert(std::tuple_size_v<PublicKey> == crypto_sign_PUBLICKEYBYTES);

ErrorOr<PublicKey> DecodePublicKey(std::string_view publicKeyB64) {
  auto bytes = DecodeBase64(publicKeyB64);
  if (!bytes) return std::unexpected(Wrap("decode public key", bytes.error()));
  PublicKey key;
  if (bytes->size() != key.size()) {
    return std::unexpected(Error("invalid server public key length"));
  }
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

Status VerifyMessage(std::string_view publicKeyB64, std::string_view message,
                     std::string_view signatureB64) {
  auto key = DecodePublicKey(publicKeyB64);
  if (!key) return std::unexpected(key.error());
  return VerifyMessage(*key, message, signatureB64);
}

Status VerifyMessage(const PublicKey& key, std::string_view message,
                     std::string_view signatureB64) {
  auto signature = DecodeBase64(signatureB64);
  if (!signature) return std::unexpected(Wrap("decode signature", signature.error()));
  const Error invalid("invalid command signature");
  // libsodium reads exactly 64 bytes from the pointer it gets, so other lengths stop here.
  if (signature->size() != crypto_sign_BYTES) return std::unexpected(invalid);
  // Without a working library nothing can be verified: fail closed with the one check text.
  if (!EnsureSodium()) return std::unexpected(invalid);
  // Besides the equation, libsodium rejects S >= L, a small-order R and a small-order or
  // non-canonical key; all of these are the same failure to the caller.
  // A departure from RFC 8032, kept on purpose: the RFC's check accepts a small-order R or key
  // whenever the equation holds, and with a small-order key such a signature can be made without
  // any private key and holds for many messages. Our server's keys and signatures are never of
  // small order, so refusing them costs nothing and closes that door.
  const int rc = crypto_sign_verify_detached(
      reinterpret_cast<const unsigned char*>(signature->data()),
      reinterpret_cast<const unsigned char*>(message.data()), message.size(), key.data());
  if (rc != 0) return std::unexpected(invalid);
  return Ok();
}

Status Verify(std::string_view publicKeyB64, const SignedCommand& command) {
  return VerifyMessage(publicKeyB64, Canonical(command), command.SignatureB64);
}

Status VerifyWithAnyKey(const ServerKeys& keys, const SignedCommand& command) {
  const std::string message = Canonical(command);
  Status primary = keys.primary ? VerifyMessage(*keys.primary, message, command.SignatureB64)
                                : Status(std::unexpected(keys.primary.error()));
  if (primary) return primary;
  for (const PublicKey& key : keys.additional) {
    if (VerifyMessage(key, message, command.SignatureB64)) return Ok();
  }
  return primary;
}

Status CheckPublicKey(std::string_view publicKeyB64) {
  auto key = DecodePublicKey(publicKeyB64);
  if (!key) return std::unexpected(key.error());
  return Ok();
}

AdditionalKeys SelectAdditionalKeys(std::string_view primaryB64,
                                    std::span<const std::string> listedB64) {
  AdditionalKeys keys;
  // Keys are compared as bytes: the same key may be written in two ways only if the decoder
  // allowed it, and a duplicate would merely cost a second check.
  auto primary = DecodePublicKey(primaryB64);
  std::vector<size_t> seen_at;  // the numbers in the list of the usable keys
  for (size_t i = 0; i < listedB64.size(); ++i) {
    const std::string prefix = "additional server key " + std::to_string(i + 1) + ": ";
    auto leaveOut = [&](const std::string& reason) {
      keys.problems.push_back(prefix + reason);
      keys.problem_keys.push_back(i);
    };
    auto key = DecodePublicKey(listedB64[i]);
    if (!key) {
      leaveOut(key.error().message());
      continue;
    }
    if (primary && *key == *primary) {
      leaveOut("same as the primary key");
      continue;
    }
    bool duplicate = false;
    for (size_t j = 0; j < keys.usable.size() && !duplicate; ++j) {
      if (keys.usable[j] == *key) {
        leaveOut("same as additional server key " + std::to_string(seen_at[j]));
        duplicate = true;
      }
    }
    if (duplicate) continue;
    seen_at.push_back(i + 1);
    keys.usable.push_back(*key);
  }
  return keys;
}

}  // namespace velm::crypto
