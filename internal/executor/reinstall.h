// The REINSTALL_CORVANE action: the latest release's desktop package and agent package, fetched
// from the release repository and checked against the manifest's SHA-256 values, installed in one
// apt-get run.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/executor/env.h"
#include "internal/executor/executor.h"
#include "internal/http/http.h"
#include "internal/platform/error.h"

namespace velm::executor {

// Read limits: the manifest and each release file (bytes beyond are never read).
inline constexpr size_t kManifestReadLimit = 65536;
inline constexpr uint64_t kReleaseFileLimit = 100 * 1024 * 1024;

// Each exchange with the release repository, body included.
inline constexpr std::chrono::milliseconds kReleaseTimeout{120000};

// Signed releases. The signature file holds at most this many bytes (88 of Base64 and white space
// are enough); no more are read.
inline constexpr size_t kReleaseSignatureReadLimit = 4096;
// Clocks of the publisher and the agent may differ by this much.
inline constexpr int64_t kReleaseClockSkewSeconds = 300;
// A signed manifest may not claim to stay valid for longer than this: an expiry beyond it is a
// publishing mistake (milliseconds given for seconds, "never"), and would switch off the
// protection against a repository frozen on an old release.
inline constexpr int64_t kReleaseMaxValiditySeconds = 366 * 24 * 60 * 60;

// The release manifest: the latest version and, per release file name, its SHA-256 digest.
struct releaseManifest {
  std::string Version;
  std::optional<std::map<std::string, std::string>> SHA256;
  bool operator==(const releaseManifest&) const = default;
};

// Decodes the first JSON value of `body` into `manifest` (anything after it is ignored); the
// JSON reader's error otherwise. The caller bounds `body` (kManifestReadLimit).
[[nodiscard]] Status decodeReleaseManifest(std::string_view body, releaseManifest* manifest);

// What a signed manifest says about its own freshness and order: "sequence" and "expires_at"
// (Unix seconds), absent when missing or null. Unsigned manifests are never read for them.
struct releaseFreshness {
  std::optional<int64_t> Sequence;
  std::optional<int64_t> ExpiresAt;
  bool operator==(const releaseFreshness&) const = default;
};

// Decodes the freshness keys of the first JSON value of `body`; the JSON reader's error for a
// value that is not a whole number in the signed 64-bit range.
[[nodiscard]] Status decodeReleaseFreshness(std::string_view body, releaseFreshness* freshness);

// Whether a signed manifest may be used at `nowUnix` after a release of sequence `keptSequence`
// was installed. Errors, first that applies: "release manifest has no sequence", "release
// manifest has no expires_at", "invalid release sequence N" (negative), "release manifest
// expired" (more than kReleaseClockSkewSeconds past its expiry), "release manifest expires more
// than 366 days ahead", "release sequence N is older than M". An equal sequence passes.
[[nodiscard]] Status checkReleaseFreshness(const releaseFreshness& freshness, int64_t nowUnix,
                                           int64_t keptSequence);

// Checks `signatureText` (the body of latest.json.sig: the standard Base64 of a 64-byte Ed25519
// signature, white space around it ignored) over the exact bytes `manifest` under each of `keys`
// (already checked to be Base64 of 32 bytes). Errors: "release signature: empty", the Base64
// decoder's error after "release signature: ", "release signature: want 64 bytes, got N",
// "release signature: not made by a listed release key".
[[nodiscard]] Status checkReleaseSignature(std::string_view manifest,
                                           std::string_view signatureText,
                                           const std::vector<std::string>& keys);

// Reads env.release_base_url + "/latest.json" ({"version": V, "sha256": {file: hex}}), downloads
// "velm-corvane-desktop_V_all.deb" and then "velm-health-agent_V_<arch>.deb" from
// "<base>/releases/V/" into a fresh working directory "velm-corvane-update-NNNN" (0700) under
// env.temp_root, and runs apt-get install -y --no-install-recommends with both paths. Redirects
// may lead to https addresses only. The working directory is removed on every return.
// Errors: "download release manifest: %w", "download release manifest: HTTP %d",
// "decode release manifest: %w", "invalid release version", "unsupported architecture %q",
// the working directory's "mkdir ..." error, "missing checksum for FILE", "download FILE: %w"
// (around downloadVerified's error), and apt-get's error with its output.
//
// With env.release_public_keys set, the release is signed: the kept sequence is read first from
// env.release_state_path (its errors, "release state: ...", end the action before any exchange);
// after the manifest, "<base>/latest.json.sig" is fetched (at most kReleaseSignatureReadLimit
// bytes, redirects only to the same host) and checked by checkReleaseSignature, then the manifest
// is decoded and checked by checkReleaseFreshness. Further errors: "decode release manifest: %w"
// for a manifest whose body could not be read whole, "release signature: %w" around the
// signature exchange's error, "release signature: HTTP %d", "release signature: larger than 4096
// bytes". Nothing is downloaded after a refusal. After apt-get succeeded the manifest's sequence
// is kept; a failure to keep it is reported with apt-get's output ("save release state: ...").
ActionOutcome updateCorvane(const ExecutorEnv& env);

// GETs `fileURL` with `client` into targetPath + ".part" (0600, created or truncated) while
// computing its SHA-256, reading at most `limit` bytes; renames it to `targetPath` when the digest
// equals `expectedSHA256`, else removes it. Errors: the client's error unchanged, "HTTP %d",
// "open/write/close PATH.part: ...", "SHA-256 mismatch", "rename PATH.part PATH: ...". On any
// error neither the partial nor the target file is left behind.
[[nodiscard]] Status downloadVerified(HttpClient& client, const std::string& fileURL,
                                      const std::string& targetPath,
                                      std::string_view expectedSHA256,
                                      uint64_t limit = kReleaseFileLimit);

}  // namespace velm::executor
