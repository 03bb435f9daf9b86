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

#include "internal/executor/env.h"
#include "internal/executor/executor.h"
#include "internal/platform/error.h"
#include "internal/http/http.h"

namespace velm::executor {

// Read limits: the manifest and each release file (bytes beyond are never read).
inline constexpr size_t kManifestReadLimit = 65536;
inline constexpr uint64_t kReleaseFileLimit = 100 * 1024 * 1024;

// Each exchange with the release repository, body included.
inline constexpr std::chrono::milliseconds kReleaseTimeout{120000};

// The release manifest: the latest version and, per release file name, its SHA-256 digest.
struct releaseManifest {
  std::string Version;
  std::optional<std::map<std::string, std::string>> SHA256;
  bool operator==(const releaseManifest&) const = default;
};

// Decodes the first JSON value of `body` into `manifest` (anything after it is ignored); the
// JSON reader's error otherwise. The caller bounds `body` (kManifestReadLimit).
Status decodeReleaseManifest(std::string_view body, releaseManifest* manifest);

// Reads env.release_base_url + "/latest.json" ({"version": V, "sha256": {file: hex}}), downloads
// "velm-corvane-desktop_V_all.deb" and then "velm-health-agent_V_<arch>.deb" from
// "<base>/releases/V/" into a fresh working directory "velm-corvane-update-NNNN" (0700) under
// env.temp_root, and runs apt-get install -y --no-install-recommends with both paths. Redirects
// may lead to https addresses only. The working directory is removed on every return.
// Errors: "download release manifest: %w", "download release manifest: HTTP %d",
// "decode release manifest: %w", "invalid release version", "unsupported architecture %q",
// the working directory's "mkdir ..." error, "missing checksum for FILE", "download FILE: %w"
// (around downloadVerified's error), and apt-get's error with its output.
ActionOutcome updateCorvane(const ExecutorEnv& env);

// GETs `fileURL` with `client` into targetPath + ".part" (0600, created or truncated) while
// computing its SHA-256, reading at most `limit` bytes; renames it to `targetPath` when the digest
// equals `expectedSHA256`, else removes it. Errors: the client's error unchanged, "HTTP %d",
// "open/write/close PATH.part: ...", "SHA-256 mismatch", "rename PATH.part PATH: ...". On any
// error neither the partial nor the target file is left behind.
Status downloadVerified(HttpClient& client, const std::string& fileURL,
                        const std::string& targetPath, std::string_view expectedSHA256,
                        uint64_t limit = kReleaseFileLimit);

}  // namespace velm::executor
