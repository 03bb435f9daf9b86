// The development server's release repository: a directory laid out as the agent reads it
// (latest.json, latest.json.sig, releases/<version>/<files>), and the publishing of a release into
// it: a manifest with the digests of the release's files, the next sequence and an expiry, signed
// with the release key.
//
//   auto key = LoadOrCreateReleaseKey(state_dir);
//   auto published = PublishRelease("/srv/releases", "1.4.2", *key, std::time(nullptr), kWeek);
//   // /srv/releases/latest.json and latest.json.sig now name 1.4.2 with the next sequence
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/error.h"
#include "tools/dev-server/server_key.h"

namespace velm::devserver {

// The URL path under which a release repository is served: the path of the agent's built-in
// release address, so that a name resolving to this server is all a test or demo needs.
inline constexpr std::string_view kReleasePathPrefix = "/velm";

// How long a published manifest stays valid unless told otherwise, and the longest the agent
// accepts.
inline constexpr int64_t kDefaultReleaseTtlSeconds = 7 * 24 * 60 * 60;
inline constexpr int64_t kMaxReleaseTtlSeconds = 366 * 24 * 60 * 60;

struct PublishedRelease {
  std::string version;
  int64_t sequence = 0;
  int64_t expires_at = 0;
};

// Publishes `version` from RELEASE_DIR/releases/VERSION: every regular file there goes into the
// manifest's "sha256" with its digest; "sequence" is one more than the current latest.json's (1
// when there is none); "expires_at" is `nowUnix` + `ttlSeconds`. Writes latest.json (indented
// JSON, no trailing line feed) and then latest.json.sig (the Base64 signature of its exact bytes
// and a line feed), each through a temporary file and a rename. Errors: "invalid release version
// %q", "no release files in DIR", "PATH: <JSON reader error>" for a latest.json that does not
// decode or has a negative sequence, the file system's.
[[nodiscard]] ErrorOr<PublishedRelease> PublishRelease(const std::string& release_dir,
                                                       const std::string& version,
                                                       const ServerKey& release_key,
                                                       int64_t nowUnix, int64_t ttlSeconds);

}  // namespace velm::devserver
