#include "internal/executor/reinstall.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>

#include "internal/executor/executor.h"
#include "internal/executor/patterns.h"
#include "internal/platform/codec.h"
#include "internal/platform/files.h"
#include "internal/platform/format.h"
#include "internal/json/json_reader.h"

namespace velm::executor {
namespace {

std::string tempRoot(const ExecutorEnv& env) {
  if (!env.temp_root.empty()) return env.temp_root;
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
}

ErrorOr<releaseManifest> fetchManifest(HttpClient& client, const std::string& url) {
  auto response = client.Do({.method = "GET", .url = url, .headers = {}, .body = std::nullopt},
                            kManifestReadLimit);
  if (!response) return std::unexpected(Wrap("download release manifest", response.error()));
  if (response->head.status != 200) {
    return std::unexpected(
        Error("download release manifest: HTTP " + std::to_string(response->head.status)));
  }
  releaseManifest manifest;
  Status decoded = decodeReleaseManifest(response->body, &manifest);
  if (!decoded) {
    // A body cut short by a failed read is reported as that failure, not as a syntax error.
    const Error& cause = response->body_error ? *response->body_error : decoded.error();
    return std::unexpected(Wrap("decode release manifest", cause));
  }
  return manifest;
}

}  // namespace

Status decodeReleaseManifest(std::string_view body, releaseManifest* manifest) {
  return json::DecodeFirst(body, [manifest](json::ObjectReader& r) {
    r.Text("version", &manifest->Version);
    r.TextMap("sha256", &manifest->SHA256);
  });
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
  HttpClient client(
      {.timeout = kReleaseTimeout, .https_only_redirects = true, .ca_file = env.ca_file});

  ErrorOr<releaseManifest> manifest = fetchManifest(client, env.release_base_url + "/latest.json");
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
  return RunExecutorProgram("apt-get", AptGetArguments(env, std::move(args)));
}

}  // namespace velm::executor
