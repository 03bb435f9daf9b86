/*
 * Sets up and tears down the private world in which the end-to-end tests run, with one
 * process-wide WorldState recording whether entering worked, why it did not, the scratch directory
 * and the overlays mounted so far. EnterPrivateWorld first checks for root. It then unshares the
 * mount and network namespaces, makes the mount tree private and brings up loopback. Next it
 * creates the scratch directory, overlays each tree in kOverlaid and adds kOffsiteHost to
 * /etc/hosts. A failure at any step records its message and calls LeavePrivateWorld, which
 * unmounts in reverse order and removes the scratch directory. ResetAgentPaths and
 * InstallTrustBundle then write only inside those overlays.
 */
#include "tests/e2e/world.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "internal/platform/files.h"
#include "internal/testing/temp_dir.h"

namespace velm::e2e {
namespace {

// The trees laid over with a writable overlay; their upper layers live in `scratch`.
constexpr const char* kOverlaid[] = {"/etc", "/var/lib", "/usr/share", "/run"};

// problem starts out non-empty, so WorldProblem explains even when EnterPrivateWorld was never
// called.
struct WorldState {
  bool ready = false;
  std::string problem = "the private world was not entered";
  std::string scratch;
  std::vector<std::string> mounted;
};

// A function-local static, built on first use and shared by every function in this file.
WorldState& state() {
  static WorldState s;
  return s;
}

Status fail(std::string_view step, int err) { return std::unexpected(Error::FromErrno(step, err)); }

// Loopback starts down in a fresh network namespace. The flags are read first and then written
// back with UP and RUNNING added, so lo's other flags stay as they were.
Status bringUpLoopback() {
  UniqueFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return fail("socket", errno);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (ioctl(sock.get(), SIOCGIFFLAGS, &ifr) != 0) return fail("get flags of lo", errno);
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  if (ioctl(sock.get(), SIOCSIFFLAGS, &ifr) != 0) return fail("bring up lo", errno);
  return Ok();
}

// The target is both the lower layer and the mount point, so the files under it stay visible while
// every write goes to `upper`. `layers` must not exist yet, or mkdir fails.
Status overlay(const std::string& target, const std::string& layers) {
  const std::string upper = layers + "/upper", work = layers + "/work";
  if (mkdir(layers.c_str(), 0700) != 0 || mkdir(upper.c_str(), 0755) != 0 ||
      mkdir(work.c_str(), 0700) != 0) {
    return fail("mkdir " + layers, errno);
  }
  const std::string options = "lowerdir=" + target + ",upperdir=" + upper + ",workdir=" + work;
  if (mount("overlay", target.c_str(), "overlay", 0, options.c_str()) != 0) {
    return fail("overlay on " + target, errno);
  }
  // Recorded only after the mount succeeded, so LeavePrivateWorld only unmounts what really got
  // mounted.
  state().mounted.push_back(target);
  return Ok();
}

void mustSucceed(const Status& st) {
  if (st) return;
  std::fprintf(stderr, "e2e world: %s\n", st.error().message().c_str());
  std::abort();
}

}  // namespace

Status EnterPrivateWorld() {
  WorldState& s = state();
  // Checked before unshare, so the recorded problem names root instead of a bare EPERM from
  // unshare.
  if (geteuid() != 0) {
    s.problem = "the end-to-end tests need root (mount and network namespaces)";
    return std::unexpected(Error(s.problem));
  }
  auto run = [&]() -> Status {
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return fail("unshare", errno);
    // Nothing mounted from here on may reach the host's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return fail("make / private", errno);
    }
    if (auto st = bringUpLoopback(); !st) return st;
    const char* tmp = std::getenv("TMPDIR");
    // Uses TMPDIR when set and non-empty, otherwise /tmp; mkdtemp replaces the XXXXXX in place.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/velm-e2e-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return fail("mkdtemp " + pattern, errno);
    s.scratch = pattern;
    int n = 0;
    for (const char* target : kOverlaid) {
      // The overlays are numbered in kOverlaid order: /etc gets layer0, /run gets layer3.
      if (auto st = overlay(target, s.scratch + "/layer" + std::to_string(n++)); !st) return st;
    }
    // Added inside the overlay: the host's own file is untouched.
    ErrorOr<std::string> hosts = ReadFile("/etc/hosts");
    std::string text = hosts ? *hosts : "127.0.0.1 localhost\n";
    // Adds a missing final newline, so the appended entry starts on its own line.
    if (!text.empty() && text.back() != '\n') text += '\n';
    return WriteFile("/etc/hosts", text + "127.0.0.2 " + kOffsiteHost + "\n", 0644);
  };
  if (auto st = run(); !st) {
    s.problem = st.error().message();
    LeavePrivateWorld();
    return st;
  }
  s.ready = true;
  s.problem.clear();
  return Ok();
}

void LeavePrivateWorld() {
  WorldState& s = state();
  // Unmounted in reverse order of mounting; MNT_DETACH detaches even a tree that still has open
  // files.
  for (auto it = s.mounted.rbegin(); it != s.mounted.rend(); ++it) {
    umount2(it->c_str(), MNT_DETACH);
  }
  s.mounted.clear();
  // A failure to remove the directory is ignored, because leaving must go on regardless.
  if (!s.scratch.empty()) (void)RemoveAll(s.scratch);
  s.scratch.clear();
  s.ready = false;
}

bool WorldReady() { return state().ready; }
const std::string& WorldProblem() { return state().problem; }

void ResetAgentPaths() {
  for (const char* path : {kConfigDir, kStateDir, kWallpaperDir, kRunDir}) {
    mustSucceed(RemoveAll(path));
  }
  mustSucceed(MakeDirs(kConfigDir, 0755));
  // Sets the mode explicitly, whatever the umask removed when the directory was created.
  chmod(kConfigDir, 0755);
}

void InstallTrustBundle(const std::string& ca_file) {
  velm::testing::WriteTestFile(kTrustBundle, velm::testing::ReadTestFile(ca_file), 0644);
}

}  // namespace velm::e2e
