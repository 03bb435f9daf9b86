#include "internal/executor/reinstall.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>

#include "internal/crypto/signature.h"
#include "internal/executor/executor.h"
#include "internal/executor/patterns.h"
#include "internal/json/json_reader.h"
#include "internal/platform/codec.h"
#include "internal/platform/files.h"
#include "internal/platform/format.h"
#include "internal/platform/text.h"
#include "internal/state/release_state.h"

namespace velm::executor {
namespace {

constexpr size_t kEd25519SignatureBytes = 64;

std::string tempRoot(const ExecutorEnv& env) {
  if (!env.temp_root.empty()) return env.temp_root;
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
}

// The manifest's bytes as read (at most kManifestReadLimit) and why reading stopped early, if it
// failed.
ErrorOr<HttpClient::Response> fetchManifest(HttpClient& client, const std::string& url) {
  auto response = client.Do({.method = "GET", .url = url, .headers = {}, .body = std::nullopt},
                            kManifestReadLimit);
  if (!response) return std::unexpected(Wrap("download release manifest", response.error()));
  if (response->head.status != 200) {
    return std::unexpected(
        Error("download release manifest: HTTP " + std::to_string(response->head.status)));
  }
  return response;
}

ErrorOr<releaseManifest> decodeManifest(const HttpClient::Response& response) {
  releaseManifest manifest;
  Status decoded = decodeReleaseManifest(response.body, &manifest);
  if (!decoded) {
    // A body cut short by a failed read is reported as that failure, not as a syntax error.
    const Error& cause = response.body_error ? *response.body_error : decoded.error();
    return std::unexpected(Wrap("decode release manifest", cause));
  }
  return manifest;
}

// The text of latest.json.sig. Its own client: a redirect may not take the signature to another
// host, while the packages may well come from one.
ErrorOr<std::string> fetchSignature(const ExecutorEnv& env) {
  HttpClient client({.timeout = kReleaseTimeout,
                     .https_only_redirects = true,
                     .redirects_only_to_same_host = true,
                     .ca_file = env.ca_file});
  // One byte more than allowed tells a signature at the limit from a larger one.
  auto response = client.Do({.method = "GET",
                             .url = env.release_base_url + "/latest.json.sig",
                             .headers = {},
                             .body = std::nullopt},
                            kReleaseSignatureReadLimit + 1);
  if (!response) return std::unexpected(Wrap("release signature", response.error()));
  if (response->head.status != 200) {
    return std::unexpected(
        Error("release signature: HTTP " + std::to_string(response->head.status)));
  }
  if (response->body.size() > kReleaseSignatureReadLimit) {
    return std::unexpected(Error("release signature: larger than " +
                                 std::to_string(kReleaseSignatureReadLimit) + " bytes"));
  }
  if (response->body_error) {
    return std::unexpected(Wrap("release signature", *response->body_error));
  }
  return std::move(response->body);
}

// The signed manifest's checks, in order: signature, freshness, order. Nothing of the manifest is
// decoded before its signature holds.
Status checkSigned(const ExecutorEnv& env, const HttpClient::Response& manifest,
                   int64_t keptSequence) {
  // A manifest that did not arrive whole cannot match its signature; say why it did not.
  if (manifest.body_error) {
    return std::unexpected(Wrap("decode release manifest", *manifest.body_error));
  }
  ErrorOr<std::string> signature = fetchSignature(env);
  if (!signature) return std::unexpected(signature.error());
  if (Status verified = checkReleaseSignature(manifest.body, *signature, env.release_public_keys);
      !verified) {
    return verified;
  }
  releaseFreshness freshness;
  if (Status decoded = decodeReleaseFreshness(manifest.body, &freshness); !decoded) {
    return std::unexpected(Wrap("decode release manifest", decoded.error()));
  }
  int64_t now = std::chrono::floor<std::chrono::seconds>(env.now().time_since_epoch()).count();
  return checkReleaseFreshness(freshness, now, keptSequence);
}

}  // namespace

Status decodeReleaseManifest(std::string_view body, releaseManifest* manifest) {
  return json::DecodeFirst(body, [manifest](json::ObjectReader& r) {
    r.Text("version", &manifest->Version);
    r.TextMap("sha256", &manifest->SHA256);
  });
}

Status decodeReleaseFreshness(std::string_view body, releaseFreshness* freshness) {
  // The reader leaves a field alone when its key is missing or null. A manifest that does write
  // this value is refused as if it lacked the key, which is the refusal it would get anyway.
  constexpr int64_t kAbsent = std::numeric_limits<int64_t>::min();
  int64_t sequence = kAbsent, expires_at = kAbsent;
  Status decoded = json::DecodeFirst(body, [&](json::ObjectReader& r) {
    r.Int("sequence", &sequence);
    r.Int("expires_at", &expires_at);
  });
  if (!decoded) return decoded;
  freshness->Sequence = sequence == kAbsent ? std::nullopt : std::optional<int64_t>(sequence);
  freshness->ExpiresAt = expires_at == kAbsent ? std::nullopt : std::optional<int64_t>(expires_at);
  return Ok();
}

Status checkReleaseFreshness(const releaseFreshness& freshness, int64_t nowUnix,
                             int64_t keptSequence) {
  if (!freshness.Sequence) return std::unexpected(Error("release manifest has no sequence"));
  if (!freshness.ExpiresAt) return std::unexpected(Error("release manifest has no expires_at"));
  const int64_t sequence = *freshness.Sequence, expires_at = *freshness.ExpiresAt;
  if (sequence < 0) {
    return std::unexpected(Error("invalid release sequence " + std::to_string(sequence)));
  }
  // Subtracting from the expiry could overflow; the clock's reading cannot be near the limits.
  if (expires_at < nowUnix - kReleaseClockSkewSeconds) {
    return std::unexpected(Error("release manifest expired"));
  }
  if (expires_at > nowUnix + kReleaseMaxValiditySeconds) {
    return std::unexpected(Error("release manifest expires more than 366 days ahead"));
  }
  if (sequence < keptSequence) {
    return std::unexpected(Error("release sequence " + std::to_string(sequence) +
                                 " is older than " + std::to_string(keptSequence)));
  }
  return Ok();
}

Status checkReleaseSignature(std::string_view manifest, std::string_view signatureText,
                             const std::vector<std::string>& keys) {
  std::string_view text = TrimWhiteSpace(signatureText);
  if (text.empty()) return std::unexpected(Error("release signature: empty"));
  ErrorOr<std::string> raw = DecodeBase64(text);
  if (!raw) return std::unexpected(Wrap("release signature", raw.error()));
  if (raw->size() != kEd25519SignatureBytes) {
    return std::unexpected(
        Error("release signature: want 64 bytes, got " + std::to_string(raw->size())));
  }
  for (const std::string& key : keys) {
    if (crypto::VerifyMessage(key, manifest, text)) return Ok();
  }
  return std::unexpected(Error("release signature: not made by a listed release key"));
}

Status downloadVerified(HttpClient& client, const std::string& fileURL,
                        const std::string& targetPath, std::string_view expectedSHA256,
                        uint64_t limit) {
  const std::string part_path = targetPath + ".part";
  UniqueFd part;
  std::optional<Error> open_error;
  std::optional<Error> write_error;
  Sha256 digest;
  uint64_t copied = 0;

  HttpClient::Outcome outcome = client.Stream(
      {.method = "GET", .url = fileURL, .headers = {}, .body = std::nullopt},
      [&](const ResponseHead& head) {
        if (head.status != 200) return false;
        part.reset(::open(part_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!part.valid()) {
          open_error = Error::FromErrno("open", part_path, errno);
          return false;
        }
        return limit > 0;
      },
      [&](std::string_view chunk) {
        chunk = chunk.substr(0, std::min<uint64_t>(chunk.size(), limit - copied));
        // The file first, then the digest: a chunk that did not reach the disk is not counted.
        if (Status written = WriteAll(part.get(), chunk, part_path); !written) {
          write_error = written.error();
          return false;
        }
        digest.Update(chunk);
        copied += chunk.size();
        return copied < limit;
      });

  if (!outcome.head) return std::unexpected(outcome.error.value_or(Error("no response")));
  if (outcome.head->status != 200) {
    return std::unexpected(Error("HTTP " + std::to_string(outcome.head->status)));
  }
  if (open_error) return std::unexpected(*open_error);

  RemoveOnExit cleanup(part_path);
  std::optional<Error> copy_error = write_error ? write_error : outcome.error;
  std::optional<Error> close_error;
  if (::close(part.release()) != 0) close_error = Error::FromErrno("close", part_path, errno);
  if (copy_error) return std::unexpected(*copy_error);
  if (close_error) return std::unexpected(*close_error);

  if (digest.FinishHex() != expectedSHA256) return std::unexpected(Error("SHA-256 mismatch"));
  if (std::rename(part_path.c_str(), targetPath.c_str()) != 0) {
    return std::unexpected(Error::FromErrno("rename", part_path + " " + targetPath, errno));
  }
  cleanup.Release();
  return Ok();
}

ActionOutcome updateCorvane(const ExecutorEnv& env) {
  const bool signed_release = !env.release_public_keys.empty();
  // Read before anything is fetched: a kept sequence that cannot be read must stop the action,
  // never count as 0.
  int64_t kept_sequence = 0;
  if (signed_release) {
    ErrorOr<int64_t> kept = state::LoadReleaseSequence(env.release_state_path);
    if (!kept) return ActionOutcome::Failure(kept.error());
    kept_sequence = *kept;
  }

  HttpClient client(
      {.timeout = kReleaseTimeout, .https_only_redirects = true, .ca_file = env.ca_file});

  ErrorOr<HttpClient::Response> fetched =
      fetchManifest(client, env.release_base_url + "/latest.json");
  if (!fetched) return ActionOutcome::Failure(fetched.error());
  if (signed_release) {
    if (Status ok = checkSigned(env, *fetched, kept_sequence); !ok) {
      return ActionOutcome::Failure(ok.error());
    }
  }
  ErrorOr<releaseManifest> manifest = decodeManifest(*fetched);
  if (!manifest) return ActionOutcome::Failure(manifest.error());
  const std::string& version = manifest->Version;
  if (!packageVersionPattern.Matches(version))
    return ActionOutcome::Failure("invalid release version");
  if (env.architecture != "amd64" && env.architecture != "arm64") {
    return ActionOutcome::Failure("unsupported architecture " + Quote(env.architecture));
  }

  ErrorOr<std::string> work_dir = MakeTempDir(tempRoot(env), "velm-corvane-update-");
  if (!work_dir) return ActionOutcome::Failure(work_dir.error());
  RemoveOnExit remove_work_dir(*work_dir);

  const std::string files[] = {
      "velm-corvane-desktop_" + version + "_all.deb",
      "velm-health-agent_" + version + "_" + env.architecture + ".deb",
  };
  std::vector<std::string> args = {"install", "-y", "--no-install-recommends"};
  for (const std::string& file : files) {
    // Looked up only now: the agent package's value is not needed unless the desktop package
    // arrived intact.
    std::string expected;
    if (manifest->SHA256) {
      auto it = manifest->SHA256->find(file);
      if (it != manifest->SHA256->end()) expected = it->second;
    }
    if (!sha256HexPattern.Matches(expected))
      return ActionOutcome::Failure("missing checksum for " + file);
    std::string target = *work_dir + "/" + file;
    std::string url = env.release_base_url + "/releases/" + version + "/" + file;
    if (Status got = downloadVerified(client, url, target, expected); !got) {
      return ActionOutcome::Failure(Wrap("download " + file, got.error()));
    }
    args.push_back(std::move(target));
  }
  ActionOutcome installed = RunExecutorProgram("apt-get", AptGetArguments(env, std::move(args)));
  if (signed_release && !installed.error) {
    releaseFreshness freshness;
    // Decoded and checked above; only what was installed is kept.
    (void)decodeReleaseFreshness(fetched->body, &freshness);
    if (Status kept = state::SaveReleaseSequence(env.release_state_path, *freshness.Sequence);
        !kept) {
      installed.error = kept.error();
    }
  }
  return installed;
}

}  // namespace velm::executor
