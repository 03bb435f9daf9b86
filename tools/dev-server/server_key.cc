#include "tools/dev-server/server_key.h"

#include <sodium.h>
#include <sys/stat.h>

#include <cerrno>

#include "internal/platform/codec.h"
#include "internal/platform/files.h"
#include "internal/platform/json_reader.h"
#include "internal/platform/json_writer.h"

namespace velm::devserver {
namespace {

ErrorOr<ServerKey> decodeKeyFile(const std::string& path, std::string_view text) {
  std::string public_b64, secret_b64;
  auto st = json::Decode(text, [&](json::ObjectReader& r) {
    r.Text("public_key_b64", &public_b64);
    r.Text("private_key_b64", &secret_b64);
  });
  if (!st) return std::unexpected(Wrap(path, st.error()));
  auto public_key = DecodeBase64(public_b64);
  auto secret_key = DecodeBase64(secret_b64);
  if (!public_key || !secret_key || public_key->size() != crypto_sign_PUBLICKEYBYTES ||
      secret_key->size() != crypto_sign_SECRETKEYBYTES ||
      secret_key->substr(crypto_sign_SEEDBYTES) != *public_key) {
    return std::unexpected(Error(path + ": not a consistent Ed25519 key pair"));
  }
  return ServerKey{*public_key, *secret_key};
}

ErrorOr<ServerKey> createKey(const std::string& path) {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  ServerKey key{std::string(reinterpret_cast<char*>(pk), sizeof pk),
                std::string(reinterpret_cast<char*>(sk), sizeof sk)};
  sodium_memzero(sk, sizeof sk);

  json::Writer w(json::Writer::Style::kIndented);
  w.BeginObject();
  w.Key("public_key_b64");
  w.String(EncodeBase64(key.public_key));
  w.Key("private_key_b64");
  w.String(EncodeBase64(key.secret_key));
  w.EndObject();
  auto text = w.Finish();
  if (!text) return std::unexpected(text.error());
  if (auto st = WriteFile(path, *text, 0600); !st) return std::unexpected(st.error());
  return key;
}

}  // namespace

std::string ServerKey::PublicKeyB64() const { return EncodeBase64(public_key); }

std::string ServerKey::SignB64(std::string_view message) const {
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), reinterpret_cast<const unsigned char*>(secret_key.data()));
  return EncodeBase64(std::string_view(reinterpret_cast<char*>(signature), sizeof signature));
}

ErrorOr<ServerKey> LoadOrCreateServerKey(const std::string& state_dir) {
  if (auto st = EnsureSodium(); !st) return std::unexpected(st.error());
  if (auto st = MakeDirs(state_dir, 0700); !st) return std::unexpected(st.error());
  const std::string path = state_dir + "/" + std::string(kServerKeyFile);
  auto text = ReadFile(path);
  if (!text) {
    if (!HasErrno(text.error(), ENOENT)) return std::unexpected(text.error());
    return createKey(path);
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::unexpected(Error::FromErrno("stat", path, errno));
  // A signing key others can read lets them issue commands to every enrolled agent.
  if ((st.st_mode & 077) != 0) {
    return std::unexpected(Error(path + ": key file must not be accessible by group or others"));
  }
  return decodeKeyFile(path, *text);
}

}  // namespace velm::devserver
