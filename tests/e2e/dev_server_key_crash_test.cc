// Crashes of the development server while it rotates its signing key (--rotate-key at start):
// killed at every system call of the rotation, it must leave a whole key file, the old key or the
// new one with the old one kept beside it, so that the next start signs with a key the agents know
// or are about to know. Kill points are counted in system calls from the rotation's opening of
// the key file, as the agent's crash tests count them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/files.h"
#include "internal/testing/temp_dir.h"
#include "tests/e2e/scenario.h"
#include "tests/e2e/syscall_trace.h"
#include "tools/dev-server/server_key.h"

namespace velm::e2e {
namespace {

// The rotation opens the key file a second time, after the start has loaded it once.
bool opensKeyFile(const SyscallEntry& e) {
  return !e.opens_for_writing &&
         std::filesystem::path(e.opened_path).filename() == std::string(devserver::kServerKeyFile);
}

// Counts entries from the second opening of the key file: `at` is the entry to kill at (0 is that
// opening), or none to count up to the server's first socket.
struct RotationPoint {
  std::optional<size_t> at;
  size_t opens = 0, since = 0;
  bool counting = false;
  bool reached_socket = false;

  bool operator()(const SyscallEntry& e) {
    if (!counting && opensKeyFile(e) && ++opens == 2) counting = true;
    if (!counting) return false;
    if (e.number == SYS_socket) reached_socket = true;
    if (at) return since++ == *at;
    if (reached_socket) return true;
    ++since;
    return false;
  }
};

TEST(DevServerKeyCrashTest, KillAtAnySystemCallOfARotationLeavesACurrentKey) {
  if (!WorldReady()) GTEST_SKIP() << WorldProblem();
  velm::testing::ScopedTempDir tmp;
  const std::string state = tmp.Join("state");
  const std::string key_path = state + "/" + std::string(devserver::kServerKeyFile);
  const std::string previous_path = state + "/" + std::string(devserver::kPreviousServerKeyFile);
  auto original = devserver::LoadOrCreateServerKey(state);
  ASSERT_TRUE(original) << original.error().message();
  const std::string original_text = velm::testing::ReadTestFile(key_path);
  const std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--state-dir", state,
                                         "--rotate-key"};
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin"};

  // A whole rotation first: how many system calls it spans up to the server's socket.
  RotationPoint reference;
  TracedRun whole = RunTraced(DevServerBinary(), args, env, std::ref(reference));
  ASSERT_TRUE(whole.killed && reference.reached_socket) << whole.child.err;
  const size_t span = reference.since;
  ASSERT_GT(span, 10u);

  size_t rotated = 0;
  for (size_t at = 0; at < span; ++at) {
    SCOPED_TRACE("killed at system call " + std::to_string(at) + " of the rotation");
    ASSERT_TRUE(velm::RemoveAll(state));
    ASSERT_TRUE(velm::MakeDirs(state, 0700));
    velm::testing::WriteTestFile(key_path, original_text, 0600);

    RotationPoint point{.at = at};
    TracedRun r = RunTraced(DevServerBinary(), args, env, std::ref(point));
    ASSERT_TRUE(r.killed) << r.child.err;

    ASSERT_TRUE(std::filesystem::exists(key_path)) << "no key file";
    auto current = devserver::LoadOrCreateServerKey(state);
    ASSERT_TRUE(current) << current.error().message();
    if (current->public_key != original->public_key) {
      ++rotated;
      EXPECT_EQ(ReadOptional(previous_path).value_or("<missing>"), original_text)
          << "the replaced key was not kept";
    }
    for (const auto& entry : std::filesystem::directory_iterator(state)) {
      EXPECT_EQ(ModeOf(entry.path().string()), 0600) << entry.path();
    }
  }
  // The last kill points fall after the new key took its place.
  EXPECT_GT(rotated, 0u);
}

}  // namespace
}  // namespace velm::e2e
