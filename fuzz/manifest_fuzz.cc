// The release manifest as the reinstall action decodes it (the first JSON value of at most
// kManifestReadLimit bytes), followed by the action's checks of the version and of each digest.
// Properties:
//  - nothing after a complete first object changes the decoded manifest;
//  - a version that passes its pattern gives file names and a release address that stay inside
//    the release directory (no "/", "\", "%", "?", "#", white space, control or non-ASCII byte);
//  - a digest that passes its pattern is exactly 64 lower-case hexadecimal digits;
//  - the fields of a signed manifest (sequence, expires_at) pass the freshness check only inside
//    its bounds, and a signature text made of the input never verifies under a fixed key.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "internal/executor/patterns.h"
#include "internal/executor/reinstall.h"

namespace velm::fuzz {
namespace {

using Manifest = executor::releaseManifest;

Status decode(std::string_view body, Manifest* m) {
  return executor::decodeReleaseManifest(body, m);
}

bool safeInPath(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7F || c == '/' || c == '\\' || c == '%' || c == '?' || c == '#') {
      return false;
    }
  }
  return true;
}

bool lowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace
}  // namespace velm::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velm;
  using namespace velm::fuzz;
  // The download reads no more than this; the decoder never sees more.
  std::string_view body = AsText(data, size).substr(0, executor::kManifestReadLimit);

  executor::releaseFreshness freshness;
  if (executor::decodeReleaseFreshness(body, &freshness)) {
    constexpr int64_t kNow = 1800000000, kKept = 7;
    if (executor::checkReleaseFreshness(freshness, kNow, kKept)) {
      Check(freshness.Sequence && freshness.ExpiresAt && *freshness.Sequence >= kKept &&
                *freshness.ExpiresAt >= kNow - executor::kReleaseClockSkewSeconds &&
                *freshness.ExpiresAt <= kNow + executor::kReleaseMaxValiditySeconds,
            "a manifest outside its bounds passed the freshness check");
    }
  }
  // No one holds the private half of this key (32 bytes of 0x01 as a public key).
  static const std::vector<std::string> kKeys = {"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE="};
  Check(!executor::checkReleaseSignature("manifest", body, kKeys),
        "an input verified as a release signature");

  Manifest m;
  Status st = decode(body, &m);
  if (!st) return 0;

  size_t start = body.find_first_not_of(" \t\r\n");
  if (start != std::string_view::npos && body[start] == '{') {
    Manifest tailed;
    Status st_tail = decode(std::string(body) + "\"]}x", &tailed);
    Check(st_tail.has_value() && tailed == m, "trailing bytes changed the decoded manifest");
  }

  if (!executor::packageVersionPattern.Matches(m.Version)) return 0;
  Check(safeInPath(m.Version), "accepted release version unsafe in a path: " + m.Version);
  for (const std::string& file : {"velm-corvane-desktop_" + m.Version + "_all.deb",
                                  "velm-health-agent_" + m.Version + "_amd64.deb"}) {
    std::string expected;
    if (m.SHA256) {
      auto it = m.SHA256->find(file);
      if (it != m.SHA256->end()) expected = it->second;
    }
    if (executor::sha256HexPattern.Matches(expected)) {
      Check(lowerHex64(expected), "accepted digest is not 64 lower-case hex digits: " + expected);
    }
  }
  return 0;
}
