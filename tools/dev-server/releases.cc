/*
 * Publishes a release into a repository directory: it checks the version, hashes every regular
 * file of releases/VERSION, reads the sequence from the current latest.json, and then writes a new
 * latest.json and its signature. Every check and read happens before the first write, so a refused
 * publish leaves the repository as it was. Files are written through ReplaceFile with mode 0644.
 */
#include "tools/dev-server/releases.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <vector>

#include "internal/executor/patterns.h"
#include "internal/json/json_reader.h"
#include "internal/json/json_writer.h"
#include "internal/platform/codec.h"
#include "internal/platform/files.h"
#include "internal/platform/format.h"

namespace velm::devserver {
namespace {

ErrorOr<std::string> fileDigest(const std::string& path) {
  ErrorOr<std::string> bytes = ReadFile(path);
  // The whole file is read into memory before hashing.
  if (!bytes) return std::unexpected(bytes.error());
  Sha256 digest;
  digest.Update(*bytes);
  return digest.FinishHex();
}

// Regular files of `dir` (links not followed) with their digests, by name.
ErrorOr<std::map<std::string, std::string>> digests(const std::string& dir) {
  std::vector<std::string> names;
  // Names are collected first and the directory is closed before any file is hashed, so no handle
  // stays open during the reads.
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::unexpected(Error::FromErrno("open", dir, errno));
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    struct stat st;
    // lstat rejects symbolic links, directories and the "." and ".." entries, since none of them
    // is a regular file.
    if (::lstat(JoinPath(dir, name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      names.push_back(name);
    }
  }
  ::closedir(d);
  std::map<std::string, std::string> out;
  for (const std::string& name : names) {
    ErrorOr<std::string> digest = fileDigest(JoinPath(dir, name));
    // One unreadable file stops the publish, so no manifest is written without it.
    if (!digest) return std::unexpected(digest.error());
    // std::map keeps names sorted, which fixes the order of the manifest's "sha256" entries.
    out[name] = *digest;
  }
  if (out.empty()) return std::unexpected(Error("no release files in " + dir));
  return out;
}

// The sequence of the manifest published last, 0 when there is none.
ErrorOr<int64_t> currentSequence(const std::string& path) {
  ErrorOr<std::string> text = ReadFile(path);
  if (!text) {
    // A missing manifest means first publish: 0 here, sequence 1 after the increment.
    if (HasErrno(text.error(), ENOENT)) return 0;
    return std::unexpected(text.error());
  }
  int64_t sequence = 0;
  Status decoded =
      json::Decode(*text, [&](json::ObjectReader& r) { r.Int("sequence", &sequence); });
  if (!decoded) return std::unexpected(Wrap(path, decoded.error()));
  if (sequence < 0) return std::unexpected(Error(path + ": negative sequence"));
  return sequence;
}

Status replace(const std::string& path, std::string_view bytes) {
  ReplaceOptions options;
  options.new_file_mode = 0644;  // served to every agent
  // An existing latest.json gets 0644 as well, whatever its mode was before.
  options.keep_existing_mode = false;
  return ReplaceFile(path, bytes, options);
}

}  // namespace

ErrorOr<PublishedRelease> PublishRelease(const std::string& release_dir, const std::string& version,
                                         const ServerKey& release_key, int64_t nowUnix,
                                         int64_t ttlSeconds) {
  // The version becomes a path here and on every agent.
  if (!executor::packageVersionPattern.Matches(version)) {
    return std::unexpected(Error("invalid release version " + Quote(version)));
  }
  // Only after the version is known to be a valid package version is it joined into a path.
  auto files = digests(JoinPath(release_dir, "releases/" + version));
  if (!files) return std::unexpected(files.error());
  const std::string manifest_path = JoinPath(release_dir, "latest.json");
  auto previous = currentSequence(manifest_path);
  if (!previous) return std::unexpected(previous.error());

  // With previous 1, now 1000 and a TTL of 60, this gives sequence 2 and expires_at 1060.
  PublishedRelease release{version, *previous + 1, nowUnix + ttlSeconds};
  json::Writer w(json::Writer::Style::kIndented);
  w.BeginObject();
  w.Member("version", release.version);
  w.Member("sequence", release.sequence);
  w.Member("expires_at", release.expires_at);
  w.Key("sha256");
  w.BeginObject();
  for (const auto& [name, digest] : *files) w.Member(name, digest);
  w.EndObject();
  w.EndObject();
  ErrorOr<std::string> manifest = w.Finish();
  if (!manifest) return std::unexpected(manifest.error());

  if (Status st = replace(manifest_path, *manifest); !st) return std::unexpected(st.error());
  // Signs the exact bytes just written, followed by a line feed; readers trim the line feed before
  // checking.
  if (Status st = replace(manifest_path + ".sig", release_key.SignB64(*manifest) + "\n"); !st) {
    return std::unexpected(st.error());
  }
  return release;
}

}  // namespace velm::devserver
