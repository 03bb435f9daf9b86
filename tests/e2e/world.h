// The private world the end-to-end tests run the real agent in: the test process moves into its
// own mount and network namespaces, lays throw-away overlays over /etc, /var/lib, /usr/share and
// /run and /run (so the agent's fixed paths, the trust bundle and everything it writes stay inside
// a temporary directory), and brings up a loopback-only network, so no byte leaves the machine.
// Child processes (the agent, the development server) inherit all of it.
//
//   // once, before any thread is started:
//   if (auto st = EnterPrivateWorld(); !st) ... skip with st.error().message() ...
//   ResetAgentPaths();   // before each test
#pragma once

#include <string>

#include "internal/platform/error.h"

namespace velm::e2e {

inline constexpr char kConfigDir[] = "/etc/velm-corvane";
inline constexpr char kConfigPath[] = "/etc/velm-corvane/agent.json";
inline constexpr char kStateDir[] = "/var/lib/velm-corvane";
inline constexpr char kKeyPath[] = "/var/lib/velm-corvane/device-key.json";
inline constexpr char kReplayPath[] = "/var/lib/velm-corvane/completed-commands.json";
inline constexpr char kMarkerPath[] = "/var/lib/velm-corvane/enrolled";
inline constexpr char kWallpaperDir[] = "/usr/share/backgrounds/velm-corvane";
inline constexpr char kRunDir[] = "/run/velm-corvane";
inline constexpr char kStatusPath[] = "/run/velm-corvane/status.json";
inline constexpr char kPidPath[] = "/run/velm-corvane/agent.pid";
inline constexpr char kTrustBundle[] = "/etc/ssl/certs/ca-certificates.crt";

// A host name that stands for a machine elsewhere: the world's own /etc/hosts maps it to
// 127.0.0.2, so a test in which the agent must refuse it sends nothing off the machine even if
// the refusal regresses.
inline constexpr char kOffsiteHost[] = "mgmt.offsite.test";

// Needs root and must run while the process has a single thread (unsharing the mount namespace
// fails otherwise). Errors name the step that failed; the tests then skip.
[[nodiscard]] Status EnterPrivateWorld();

// Undoes the overlays and removes their temporary directory. Safe to call when entering failed.
void LeavePrivateWorld();

// Whether EnterPrivateWorld succeeded, and if not, why.
bool WorldReady();
const std::string& WorldProblem();

// Brings the agent's paths back to a fresh machine: /etc/velm-corvane exists and is empty (0755),
// /var/lib/velm-corvane, /usr/share/backgrounds/velm-corvane and /run/velm-corvane do not exist.
// Mounts a test made on these paths must be undone by the test first. Aborts the test binary on
// failure.
void ResetAgentPaths();

// Replaces the system trust bundle (inside the overlay) with the file at `ca_file`.
void InstallTrustBundle(const std::string& ca_file);

}  // namespace velm::e2e
