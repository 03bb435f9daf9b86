#include "tools/dev-server/server_key.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "internal/json/json_reader.h"
#include "internal/json/json_writer.h"
#include "internal/platform/codec.h"
#include "internal/platform/files.h"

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

// Refuses what someone other than the running user could have put in place or could replace.
Status checkOwnership(const struct stat& st, const std::string& path, const char* what) {
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(
        Error(path + ": " + what + " is not owned by the user running the server"));
  }
  if ((st.st_mode & 022) != 0) {
    return std::unexpected(Error(path + ": " + what + " must not be writable by group or others"));
  }
  return Ok();
}

ServerKey newKey() {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  ServerKey key{std::string(reinterpret_cast<char*>(pk), sizeof pk),
                std::string(reinterpret_cast<char*>(sk), sizeof sk)};
  sodium_memzero(sk, sizeof sk);
  return key;
}

// Writes `key` to the new file `name` in the directory, synced; `path` names it in errors.
Status writeKeyFile(int dir_fd, const std::string& name, const std::string& path,
                    const ServerKey& key) {
  json::Writer w(json::Writer::Style::kIndented);
  w.BeginObject();
  w.Member("public_key_b64", EncodeBase64(key.public_key));
  w.Member("private_key_b64", EncodeBase64(key.secret_key));
  w.EndObject();
  auto text = w.Finish();
  if (!text) return std::unexpected(text.error());
  // Whatever appeared at the name meanwhile (a symbolic link to a file elsewhere) makes this fail.
  UniqueFd fd(
      ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(Error::FromErrno("open", path, errno));
  Status written = WriteAll(fd.get(), *text, path);
  if (written && ::fsync(fd.get()) != 0) {
    written = std::unexpected(Error::FromErrno("sync", path, errno));
  }
  if (!written) {
    // A half-written key would stop every later start; nothing of it is kept.
    ::unlinkat(dir_fd, name.c_str(), 0);
    return std::unexpected(written.error());
  }
  return Ok();
}

// Writes a fresh key pair as `file_name` in the directory; `path` names it in errors.
ErrorOr<ServerKey> createKey(int dir_fd, std::string_view file_name, const std::string& path) {
  ServerKey key = newKey();
  if (auto st = writeKeyFile(dir_fd, std::string(file_name), path, key); !st) {
    return std::unexpected(st.error());
  }
  return key;
}

// Puts `key` at `name` by writing it under a temporary name and renaming that over `name`, so
// that `name` holds the old or the new key whenever the process is killed.
Status replaceKeyFile(int dir_fd, const std::string& state_dir, const std::string& name,
                      const ServerKey& key) {
  const std::string temp = name + ".new";
  // Left behind by a rotation that was killed; the directory is ours alone (checked).
  if (::unlinkat(dir_fd, temp.c_str(), 0) != 0 && errno != ENOENT) {
    return std::unexpected(Error::FromErrno("remove", state_dir + "/" + temp, errno));
  }
  if (auto st = writeKeyFile(dir_fd, temp, state_dir + "/" + temp, key); !st) return st;
  if (::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir_fd, temp.c_str(), 0);
    return std::unexpected(
        Error::FromErrno("rename", state_dir + "/" + temp + " " + state_dir + "/" + name, err));
  }
  return Ok();
}

ErrorOr<std::string> readAll(int fd, const std::string& path) {
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error::FromErrno("read", path, errno));
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

// Opens the state directory, made if missing, after checking who owns it.
ErrorOr<UniqueFd> openStateDir(const std::string& state_dir) {
  if (auto st = EnsureSodium(); !st) return std::unexpected(st.error());
  if (auto st = MakeDirs(state_dir, 0700); !st) return std::unexpected(st.error());
  UniqueFd dir(::open(state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return std::unexpected(Error::FromErrno("open", state_dir, errno));
  struct stat st;
  if (::fstat(dir.get(), &st) != 0) {
    return std::unexpected(Error::FromErrno("stat", state_dir, errno));
  }
  if (auto ok = checkOwnership(st, state_dir, "state directory"); !ok) {
    return std::unexpected(ok.error());
  }
  return dir;
}

// The key `file_name` in the state directory, or nothing when there is none yet.
ErrorOr<std::optional<ServerKey>> loadKey(int dir_fd, const std::string& state_dir,
                                          std::string_view file_name) {
  const std::string name(file_name);
  const std::string path = state_dir + "/" + name;
  UniqueFd file(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) {
    if (errno == ENOENT) return std::optional<ServerKey>();
    if (errno == ELOOP) return std::unexpected(Error(path + ": key file is a symbolic link"));
    return std::unexpected(Error::FromErrno("open", path, errno));
  }
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return std::unexpected(Error::FromErrno("stat", path, errno));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(Error(path + ": key file is not a regular file"));
  }
  if (auto ok = checkOwnership(st, path, "key file"); !ok) return std::unexpected(ok.error());
  // A signing key others can read lets them issue commands to every enrolled agent.
  if ((st.st_mode & 077) != 0) {
    return std::unexpected(Error(path + ": key file must not be accessible by group or others"));
  }
  auto text = readAll(file.get(), path);
  if (!text) return std::unexpected(text.error());
  auto key = decodeKeyFile(path, *text);
  if (!key) return std::unexpected(key.error());
  return std::optional<ServerKey>(std::move(*key));
}

}  // namespace

std::string ServerKey::PublicKeyB64() const { return EncodeBase64(public_key); }

std::string ServerKey::SignB64(std::string_view message) const {
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), reinterpret_cast<const unsigned char*>(secret_key.data()));
  return EncodeBase64(std::string_view(reinterpret_cast<char*>(signature), sizeof signature));
}

namespace {

ErrorOr<ServerKey> loadOrCreate(const std::string& state_dir, std::string_view file_name) {
  auto dir = openStateDir(state_dir);
  if (!dir) return std::unexpected(dir.error());
  auto key = loadKey(dir->get(), state_dir, file_name);
  if (!key) return std::unexpected(key.error());
  if (*key) return **key;
  return createKey(dir->get(), file_name, state_dir + "/" + std::string(file_name));
}

}  // namespace

ErrorOr<ServerKey> LoadOrCreateServerKey(const std::string& state_dir) {
  return loadOrCreate(state_dir, kServerKeyFile);
}

ErrorOr<ServerKey> LoadOrCreateReleaseKey(const std::string& state_dir) {
  return loadOrCreate(state_dir, kReleaseKeyFile);
}

ErrorOr<RotatedServerKeys> RotateServerKey(const std::string& state_dir) {
  auto dir = openStateDir(state_dir);
  if (!dir) return std::unexpected(dir.error());
  // One rotation at a time, in this process or another: each reads the key the one before wrote.
  // The lock goes with the descriptor.
  while (::flock(dir->get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(Error::FromErrno("lock", state_dir, errno));
  }
  const std::string path = state_dir + "/" + std::string(kServerKeyFile);
  auto previous = loadKey(dir->get(), state_dir, kServerKeyFile);
  if (!previous) return std::unexpected(previous.error());
  if (!*previous) return std::unexpected(Error(path + ": no key to rotate"));
  // The old key is copied aside before the new one replaces it: the key file is never missing,
  // and after a kill it holds the old key (with its copy beside it) or the new one.
  if (auto st =
          replaceKeyFile(dir->get(), state_dir, std::string(kPreviousServerKeyFile), **previous);
      !st) {
    return std::unexpected(st.error());
  }
  ServerKey current = newKey();
  if (auto st = replaceKeyFile(dir->get(), state_dir, std::string(kServerKeyFile), current); !st) {
    return std::unexpected(st.error());
  }
  // The renames are lasting once the directory is.
  if (::fsync(dir->get()) != 0) return std::unexpected(Error::FromErrno("sync", state_dir, errno));
  return RotatedServerKeys{std::move(current), std::move(**previous)};
}

ErrorOr<std::string> DefaultStateDir(const char* xdg_state_home, const char* home) {
  // Relative values are ignored, as the convention for these variables says.
  if (xdg_state_home != nullptr && xdg_state_home[0] == '/') {
    return std::string(xdg_state_home) + "/velm-dev-server";
  }
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/state/velm-dev-server";
  return std::unexpected(
      Error("no per-user state directory (neither XDG_STATE_HOME nor HOME is an absolute path); "
            "pass --state-dir"));
}

}  // namespace velm::devserver
