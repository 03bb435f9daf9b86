// What the executor's actions take from the world: fixed paths and addresses, the trust roots for
// downloads, the clock, the architecture the agent is built for and the release keys. The agent
// uses the defaults (the release keys come from its configuration); tests point the fields at
// temporary directories, loopback servers and fixed clocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/state/release_state.h"

namespace velm::executor {

// Where the managed wallpaper is installed: this base followed by the image type's extension.
inline constexpr std::string_view kManagedWallpaperBase =
    "/usr/share/backgrounds/velm-corvane/managed-wallpaper";

// The release repository: "/latest.json" and "/releases/<version>/<file>" below it.
inline constexpr std::string_view releaseBaseURL = "https://releases.corvane.org/velm";

// The architecture word of the agent package to fetch, in the Debian package system's naming. The
// agent is built for amd64 and arm64 only; a build for anything else says "unknown", and a
// reinstall there fails with "unsupported architecture" instead of fetching a package for another
// machine.
#if defined(__x86_64__)
inline constexpr std::string_view kBuildArchitecture = "amd64";
#elif defined(__aarch64__)
inline constexpr std::string_view kBuildArchitecture = "arm64";
#else
inline constexpr std::string_view kBuildArchitecture = "unknown";
#endif

struct ExecutorEnv {
  // The managed wallpaper base path; its directory holds the installed and temporary files.
  std::string wallpaper_base{kManagedWallpaperBase};
  // The release repository, without a trailing slash.
  std::string release_base_url{releaseBaseURL};
  // Empty: downloads trust the system's roots. Otherwise this CA bundle instead.
  std::string ca_file;
  // Where the reinstall's working directory is made. Empty: $TMPDIR when set and not empty, else
  // /tmp, read when the action runs.
  std::string temp_root;
  // The wall clock; the reboot's unit name carries its reading in whole seconds.
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
  // The architecture word of the agent package to fetch.
  std::string architecture{kBuildArchitecture};
  // Release keys, standard Base64 of 32 bytes each, checked when the agent starts. Empty: the
  // release manifest is trusted on TLS alone. Otherwise the manifest must carry a signature by one
  // of them ("latest.json.sig"), a sequence and an expiry.
  std::vector<std::string> release_public_keys{};
  // Where the sequence of the last signed release installed is kept.
  std::string release_state_path{state::kReleaseStatePath};
  // Not 0: every apt-get run waits up to this many seconds for the dpkg lock
  // ("-o DPkg::Lock::Timeout=N" before its other arguments).
  int64_t apt_lock_timeout_seconds = 0;
  // Not 0: REBOOT warns logged-in users with shutdown -r +N and reboots after N minutes.
  int64_t reboot_warning_minutes = 0;
};

// The arguments of an apt-get run under `env`: `args` after the lock time-out, when one is set.
std::vector<std::string> AptGetArguments(const ExecutorEnv& env, std::vector<std::string> args);

}  // namespace velm::executor
