// Crashes of the real agent while it writes its files: the agent is ended with SIGKILL inside the
// saves of the configuration during enrollment (a plain file replaced by a rename, and a file
// bind-mounted over agent.json that is rewritten in place, beside a writable or under a read-only
// directory) and anywhere in the handling of a poll full of commands. After every kill each file
// must read whole (the old or the new version, a recovery copy included), and the next start must
// carry on from it without running a recorded command again.
//
// Kill points are counted in system calls from an anchor (a file of interest being opened), so
// they land inside saves that take microseconds, which no timed kill would hit. A process changes
// its files only through system calls, so killing at every system call of a save covers every
// moment of it. Points outside the saves are drawn at random; the seed is printed with every
// failure, and VELM_CRASH_SEED=<seed> repeats a run's choice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "internal/json/json_reader.h"
#include "internal/platform/files.h"
#include "internal/state/result_outbox.h"
#include "tests/e2e/scenario.h"
#include "tests/e2e/syscall_trace.h"

namespace velm::e2e {
namespace {

using ::testing::AnyOf;
using ::testing::ElementsAreArray;
using ::testing::Eq;

constexpr char kCodeLine[] = "registration code: ABCD-EFGH (expires 2030-01-01T00:00:00Z)";
constexpr char kActivatedLine[] = "activated as Org / Site / Desk";

uint64_t crashSeed() {
  if (const char* s = std::getenv("VELM_CRASH_SEED"); s != nullptr && *s != '\0') {
    return std::strtoull(s, nullptr, 10);
  }
  return std::random_device{}();
}

std::string seedTrace(uint64_t seed) {
  return "seed " + std::to_string(seed) + " (VELM_CRASH_SEED=" + std::to_string(seed) +
         " repeats these kill points)";
}

// Asks for the kill `offset` system-call entries after the `occurrence`-th (from 1) entry that
// `anchor` accepts; offset 0 is the anchor itself, killed before it takes effect.
class KillPoint {
 public:
  KillPoint(std::function<bool(const SyscallEntry&)> anchor, size_t occurrence, size_t offset)
      : anchor_(std::move(anchor)), occurrence_(occurrence), offset_(offset) {}

  bool operator()(const SyscallEntry& e) {
    if (!counting_ && anchor_(e) && ++anchors_seen_ == occurrence_) counting_ = true;
    return counting_ && since_anchor_++ == offset_;
  }

 private:
  std::function<bool(const SyscallEntry&)> anchor_;
  size_t occurrence_, offset_;
  size_t anchors_seen_ = 0, since_anchor_ = 0;
  bool counting_ = false;
};

bool opensConfigDirForWriting(const SyscallEntry& e) {
  return e.opens_for_writing && e.opened_path.starts_with(std::string(kConfigDir) + "/");
}

bool opensReplayStore(const SyscallEntry& e) {
  return !e.opened_path.empty() && e.opened_path.starts_with(kReplayPath);
}

bool writesLog(const SyscallEntry& e) { return e.written_fd == 2; }

// Names in `dir` other than `keep`.
std::vector<std::string> othersIn(const std::string& dir, const std::string& keep) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename();
    if (name != keep) names.push_back(name);
  }
  return names;
}

std::vector<std::string> linesOf(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(ReadOptional(path).value_or(""));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The recovery copies an in-place save of agent.json may leave: beside it, or in the state
// directory when its own directory takes no new file.
const std::string kBesideCopy = std::string(kConfigPath) + ".recovery";
const std::string kStateCopy =
    std::string(kStateDir) + "/%2Fetc%2Fvelm-corvane%2Fagent.json.recovery";

// How agent.json reaches the agent.
enum class ConfigFile {
  kPlain,        // a file in a writable directory: replaced by a rename
  kBindMounted,  // a writable file mounted over it: rewritten in place, the copy beside it
  kUnderReadOnlyDirectory,  // the same under a read-only directory: the copy in the state dir
};

// How the replay store reaches the agent.
enum class StoreFile {
  kPlain,        // made by the agent: replaced by a rename
  kBindMounted,  // a writable file mounted over it: rewritten in place, the copy beside it
};
const std::string kStoreCopy = std::string(kReplayPath) + ".recovery";

// What a read of agent.json stands for after a kill: a recovery copy when one is left (the
// rewrite it belongs to has taken effect), else the file.
std::optional<std::string> savedConfig() {
  if (auto copy = ReadOptional(kBesideCopy)) return copy;
  if (auto copy = ReadOptional(kStateCopy)) return copy;
  return ReadOptional(kConfigPath);
}

class CrashConsistencyTest : public AgentTest {
 protected:
  TracedRun RunAgentUntil(const std::function<bool(const SyscallEntry&)>& kill_at) {
    return RunTraced(AgentBinary(), {"-once"}, AgentEnv(), kill_at);
  }

  // A fresh machine whose agent.json holds `config`, reached as `how` says.
  void PrepareConfig(ConfigFile how, const AgentConfig& config) {
    UnmountAll();
    ResetAgentPaths();
    WriteConfig(config);
    if (how == ConfigFile::kPlain) return;
    const std::string handed = tmp_.Join("handed-agent.json");
    velm::testing::WriteTestFile(handed, ConfigText(config), 0600);
    if (how == ConfigFile::kUnderReadOnlyDirectory) BindMount(kConfigDir, kConfigDir, true);
    BindMount(handed, kConfigPath);
  }

  void KillEverywhereInTheEnrollmentSaves(ConfigFile how);
  void KillWhileHandlingCommands(StoreFile how);
};

void CrashConsistencyTest::KillEverywhereInTheEnrollmentSaves(ConfigFile how) {
  auto server = StartApi();
  server->OnScript("POST", "/api/v1/enrollment/request", {MakeReply(200, kTicket)});
  server->OnScript("POST", "/api/v1/enrollment/status", {MakeReply(200, kClaimed)});
  // A new machine, after the enrollment request, after the claim.
  const std::string versions[] = {ConfigText(Fresh(server->url())),
                                  ConfigText(Pending(server->url())),
                                  ConfigText(Enrolled(server->url()))};
  const std::map<std::string, std::vector<std::string>> next_start_logs = {
      {versions[0], {kCodeLine, kActivatedLine}},
      {versions[1], {kActivatedLine}},
      {versions[2], {}}};

  // Where the two saves lie: a run up to the log line after the second save. A save runs from
  // its first open for writing of a file in the configuration directory to the log line that
  // follows ("registration code: ...", "activated as ...").
  struct Save {
    size_t occurrence = 0;  // of that open among all such opens
    size_t length = 0;      // entries from the open to the log line, both included
  };
  std::vector<Save> saves;
  {
    PrepareConfig(how, Fresh(server->url()));
    size_t opens = 0, index = 0, save_start = 0;
    bool in_save = false;
    TracedRun ref = RunAgentUntil([&](const SyscallEntry& e) {
      if (opensConfigDirForWriting(e)) {
        ++opens;
        if (!in_save) {
          in_save = true;
          save_start = index;
          saves.push_back({opens, 0});
        }
      } else if (writesLog(e) && in_save) {
        in_save = false;
        saves.back().length = index - save_start + 1;
      }
      ++index;
      return saves.size() == 2 && !in_save;
    });
    ASSERT_TRUE(ref.killed) << ref.child.err;
    ASSERT_EQ(saves.size(), 2u);
    ASSERT_EQ(ReadOptional(kConfigPath), versions[2]) << "the claim was saved before its log line";
  }

  // Every point of both saves.
  struct Kill {
    size_t save, offset;
  };
  std::vector<Kill> kills;
  for (size_t s = 0; s < saves.size(); ++s) {
    for (size_t o = 0; o < saves[s].length; ++o) kills.push_back({s, o});
  }

  // What a kill may leave beside the file or in the state directory.
  static const std::regex leftover_name(
      R"((agent\.json|%2Fetc%2Fvelm-corvane%2Fagent\.json)\.(tmp|recovery|recovery\.tmp))");
  static const std::regex copy_name(R"(.*\.recovery)");
  const std::set<std::string> state_files = {"device-key.json", "enrolled",
                                             "completed-commands.json"};
  auto othersInBoth = [&] {
    std::vector<std::string> paths;
    for (const std::string& name : othersIn(kConfigDir, "agent.json")) {
      paths.push_back(std::string(kConfigDir) + "/" + name);
    }
    for (const std::string& name : othersIn(kStateDir, "")) {
      if (!state_files.contains(name)) paths.push_back(std::string(kStateDir) + "/" + name);
    }
    return paths;
  };
  int leftovers = 0;
  for (const Kill& k : kills) {
    SCOPED_TRACE("save " + std::to_string(k.save + 1) + ", " + std::to_string(k.offset) +
                 " system calls after its first open (of " + std::to_string(saves[k.save].length) +
                 ")");
    PrepareConfig(how, Fresh(server->url()));
    TracedRun r =
        RunAgentUntil(KillPoint(opensConfigDirForWriting, saves[k.save].occurrence, k.offset));
    ASSERT_TRUE(r.killed) << r.child.err;

    const std::optional<std::string> text = savedConfig();
    ASSERT_TRUE(text.has_value());
    ASSERT_THAT(*text, AnyOf(Eq(versions[k.save]), Eq(versions[k.save + 1])));
    EXPECT_EQ(ModeOf(kConfigPath), 0600);
    // A temporary file or a recovery copy may stay; it must not be readable by others (the
    // second save puts the device secret into it).
    for (const std::string& path : othersInBoth()) {
      EXPECT_TRUE(std::regex_match(std::filesystem::path(path).filename().string(), leftover_name))
          << path;
      EXPECT_EQ(ModeOf(path), 0600) << path;
      ++leftovers;
    }

    // The next start resumes from whatever the file holds and ends enrolled.
    ChildResult next = RunAgent({"-once"});
    EXPECT_EQ(next.exit_status, 0) << next.err;
    EXPECT_THAT(next.LogMessages(), ElementsAreArray(next_start_logs.at(*text)));
    EXPECT_EQ(ReadOptional(kConfigPath), versions[2]);
    // Reading the configuration finished the interrupted rewrite: no copy speaks for it any more.
    for (const std::string& path : othersInBoth()) {
      EXPECT_FALSE(std::regex_match(path, copy_name)) << path;
    }
  }
  RecordProperty("kills", static_cast<int>(kills.size()));
  RecordProperty("leftover_files", leftovers);
}

TEST_F(CrashConsistencyTest, KillDuringEnrollmentSavesLeavesTheOldOrTheNewConfiguration) {
  KillEverywhereInTheEnrollmentSaves(ConfigFile::kPlain);
}

TEST_F(CrashConsistencyTest, KillDuringInPlaceEnrollmentSavesLeavesTheOldOrTheNewConfiguration) {
  KillEverywhereInTheEnrollmentSaves(ConfigFile::kBindMounted);
}

TEST_F(CrashConsistencyTest, KillDuringInPlaceSavesUnderAReadOnlyDirectoryLeavesTheOldOrTheNew) {
  KillEverywhereInTheEnrollmentSaves(ConfigFile::kUnderReadOnlyDirectory);
}

void CrashConsistencyTest::KillWhileHandlingCommands(StoreFile how) {
  const uint64_t seed = crashSeed();
  SCOPED_TRACE(seedTrace(seed));
  std::mt19937_64 rng(seed);
  // Each command installs a package of its own, and the fake apt-get notes which in one write,
  // so a kill cannot leave half a note.
  constexpr size_t kCommands = 6;
  const std::string runs_log = tmp_.Join("runs.log");
  FakeProgram("apt-get", "echo \"$*\" >> '" + runs_log + "'\necho 'Reading package lists...'\n");
  std::vector<crypto::SignedCommand> commands;
  std::vector<std::string> packages, installs;
  for (size_t i = 0; i < kCommands; ++i) {
    packages.push_back("pkg" + std::to_string(i));
    installs.push_back("install -y --no-install-recommends " + packages.back());
    commands.push_back(Sign(Command("c-" + std::to_string(i), "INSTALL_PACKAGE", packages.back())));
  }
  auto server = StartApi(commands);
  AgentConfig config = Enrolled(server->url());
  config.allowed_packages = packages;
  auto freshRun = [&] {
    UnmountAll();
    ResetAgentPaths();
    WriteConfig(config);
    velm::testing::WriteTestFile(runs_log, "");
    if (how == StoreFile::kBindMounted) {
      const std::string handed = tmp_.Join("handed-store.json");
      velm::testing::WriteTestFile(handed, R"({"completed":{}})", 0600);
      ASSERT_TRUE(MakeDirs(kStateDir, 0700));
      velm::testing::WriteTestFile(kReplayPath, "", 0600);
      BindMount(handed, kReplayPath);
    }
  };

  // Where the store is touched: a whole run, noting every open of the store or its temporary
  // file. The spans between consecutive opens (the last one up to the end) are the places to
  // kill: reading the store, running a command and posting its result, writing the store.
  struct Span {
    size_t start = 0, length = 0;
    bool writes = false;    // begins with an open of the temporary file: the store being rewritten
    bool in_place = false;  // begins with an open of the store itself for writing
  };
  std::vector<Span> spans;
  {
    freshRun();
    size_t index = 0;
    TracedRun ref = RunAgentUntil([&](const SyscallEntry& e) {
      if (opensReplayStore(e)) {
        const bool temp = e.opened_path == std::string(kReplayPath) + ".tmp";
        spans.push_back({index, 0, e.opens_for_writing && temp, e.opens_for_writing && !temp});
      }
      ++index;
      return false;
    });
    ASSERT_FALSE(ref.killed);
    ASSERT_EQ(linesOf(runs_log), installs) << ref.child.err;
    for (size_t i = 0; i < spans.size(); ++i) {
      spans[i].length = (i + 1 < spans.size() ? spans[i + 1].start : index) - spans[i].start;
    }
  }
  const size_t writes =
      std::count_if(spans.begin(), spans.end(), [](const Span& s) { return s.writes; });
  ASSERT_GE(writes, kCommands) << "every command is recorded";

  // Every point of one rewrite of the store, chosen at random, then points anywhere. A rewrite
  // takes a handful of system calls (open, write, sync, rename, sync of the directory, removals of
  // recovery copies): the 16 from its open on cover it. In place, the store is opened after the
  // failed rename; every point up to that open, and the 16 from it on (a reservation, the copy's
  // rename, the rewrite, the removals), cover it.
  struct Kill {
    size_t span, offset;
  };
  std::vector<Kill> kills;
  size_t chosen = std::uniform_int_distribution<size_t>(0, writes - 1)(rng);
  for (size_t i = 0; i < spans.size(); ++i) {
    if (!spans[i].writes || chosen-- != 0) continue;
    if (i + 1 < spans.size() && spans[i + 1].in_place) {
      for (size_t o = 0; o < spans[i].length; ++o) kills.push_back({i, o});
      ++i;
    }
    for (size_t o = 0; o < std::min<size_t>(spans[i].length, 16); ++o) kills.push_back({i, o});
    break;
  }
  for (int n = 0; n < 12; ++n) {
    const size_t span = std::uniform_int_distribution<size_t>(0, spans.size() - 1)(rng);
    kills.push_back({span, std::uniform_int_distribution<size_t>(0, spans[span].length - 1)(rng)});
  }

  int temporary_left = 0;
  for (const Kill& k : kills) {
    const size_t span = k.span, offset = k.offset;
    SCOPED_TRACE(std::to_string(offset) + " system calls after store open " +
                 std::to_string(span + 1) + " of " + std::to_string(spans.size()) + " (a span of " +
                 std::to_string(spans[span].length) + ")");
    freshRun();
    TracedRun r = RunAgentUntil(KillPoint(opensReplayStore, span + 1, offset));

    // The store (its recovery copy, when a rewrite in place was cut short) is absent or a whole
    // document holding the first commands in order.
    size_t recorded = 0;
    std::optional<std::string> text = ReadOptional(kStoreCopy);
    if (!text) text = ReadOptional(kReplayPath);
    if (text) {
      std::optional<std::map<std::string, int64_t>> completed;
      ASSERT_TRUE(
          json::Decode(*text, [&](json::ObjectReader& rd) { rd.IntMap("completed", &completed); }))
          << "not a whole store: \"" << *text << "\"";
      ASSERT_TRUE(completed.has_value()) << *text;
      recorded = completed->size();
      ASSERT_LE(recorded, kCommands);
      for (size_t i = 0; i < recorded; ++i) EXPECT_TRUE(completed->contains(commands[i].ID)) << i;
    }
    // The commands ran in order, once each. The one in hand when the kill came may be recorded
    // but not run yet (recorded before its action), or run but not recorded yet.
    const std::vector<std::string> before = linesOf(runs_log);
    ASSERT_LE(before.size(), recorded + 1);
    ASSERT_LE(recorded, before.size() + 1);
    EXPECT_THAT(before, ElementsAreArray(installs.begin(), installs.begin() + before.size()));
    if (!r.killed) {
      EXPECT_EQ(recorded, kCommands) << "a run that was not killed handles every command";
    }

    // The next start, with whatever temporary file the kill left beside the store, answers the
    // recorded commands as replays and runs exactly the others.
    if (ModeOf(std::string(kReplayPath) + ".tmp") != -1) ++temporary_left;
    ChildResult next = RunAgent({"-once"});
    EXPECT_EQ(next.exit_status, 0);
    EXPECT_EQ(next.err, "");
    const std::vector<std::string> all = linesOf(runs_log);
    EXPECT_THAT(std::vector<std::string>(all.begin() + before.size(), all.end()),
                ElementsAreArray(installs.begin() + recorded, installs.end()));
    const std::vector<PostedResult> results = Results(*server);
    ASSERT_GE(results.size(), kCommands);
    for (size_t i = 0; i < kCommands; ++i) {
      const PostedResult& posted = results[results.size() - kCommands + i];
      EXPECT_EQ(posted.command_id, commands[i].ID);
      EXPECT_EQ(posted.body, i < recorded ? ResultJson("rejected", "", "replayed command")
                                          : ResultJson("success", "Reading package lists...\n"))
          << i;
    }
    std::optional<std::map<std::string, int64_t>> completed;
    ASSERT_TRUE(json::Decode(ReadOptional(kReplayPath).value_or(""),
                             [&](json::ObjectReader& rd) { rd.IntMap("completed", &completed); }));
    ASSERT_TRUE(completed.has_value());
    EXPECT_EQ(completed->size(), kCommands);
    EXPECT_EQ(ModeOf(kStoreCopy), -1) << "the next start finished the rewrite";
  }
  RecordProperty("kills", static_cast<int>(kills.size()));
  RecordProperty("leftover_temporary_files", temporary_left);
}

TEST_F(CrashConsistencyTest, KillWhileHandlingCommandsKeepsTheReplayStoreWholeAndRunsNoneTwice) {
  KillWhileHandlingCommands(StoreFile::kPlain);
}

TEST_F(CrashConsistencyTest, KillWhileHandlingCommandsKeepsABindMountedReplayStoreWhole) {
  KillWhileHandlingCommands(StoreFile::kBindMounted);
}

TEST_F(CrashConsistencyTest, KillAfterAFailedResultPostNeverLosesTheResult) {
  const std::string runs_log = tmp_.Join("runs.log");
  FakeProgram("apt-get", "echo \"$*\" >> '" + runs_log + "'\necho 'Reading package lists...'\n");
  const std::string installed = ResultJson("success", "Reading package lists...\n");
  auto server = StartApi({Sign(Command("c-1", "INSTALL_PACKAGE", "vim"))});
  AgentConfig config = Enrolled(server->url());
  config.retry_results = true;
  auto freshRun = [&] {
    ResetAgentPaths();
    WriteConfig(config);
    velm::testing::WriteTestFile(runs_log, "");
    server->OnScript("POST", "/api/v1/commands/c-1/result", {MakeReply(503)});
  };
  auto opensStoreForWriting = [](const SyscallEntry& e) {
    return e.opens_for_writing && opensReplayStore(e);
  };

  // A whole run, from the replay record written before the action to the end: the action, the
  // result, its failed post, the record after it.
  size_t anchor = 0, total = 0;
  {
    freshRun();
    bool seen = false;
    TracedRun ref = RunAgentUntil([&](const SyscallEntry& e) {
      if (!seen && opensStoreForWriting(e)) {
        seen = true;
        anchor = total;
      }
      ++total;
      return false;
    });
    ASSERT_FALSE(ref.killed);
    ASSERT_TRUE(seen) << ref.child.err;
    ASSERT_EQ(linesOf(runs_log).size(), 1u);
  }

  size_t after_failed_post = 0;
  for (size_t offset = 0; anchor + offset < total; ++offset) {
    SCOPED_TRACE(std::to_string(offset) + " system calls after the replay store was opened, of " +
                 std::to_string(total - anchor));
    freshRun();
    const size_t posted_before = Results(*server).size();
    TracedRun r = RunAgentUntil(KillPoint(opensStoreForWriting, 1, offset));
    const bool post_failed = Results(*server).size() > posted_before;
    const size_t ran = linesOf(runs_log).size();
    ASSERT_LE(ran, 1u);
    // The outbox is whole, and holds the result once its post has failed.
    const std::optional<std::string> text = ReadOptional(kOutboxPath);
    bool kept = false;
    if (text) {
      ErrorOr<std::vector<state::KeptResult>> outbox = state::DecodeResultOutbox(*text);
      ASSERT_TRUE(outbox) << "not a whole outbox: \"" << *text << "\"";
      kept = outbox->size() == 1 && (*outbox)[0].CommandID == "c-1";
    }
    if (post_failed) {
      ++after_failed_post;
      EXPECT_TRUE(kept) << "a failed post left no kept result";
    }

    // The next start delivers a kept result and never runs the command a second time.
    server->OnScript("POST", "/api/v1/commands/c-1/result", {MakeReply(204)});
    const size_t restart_from = Results(*server).size();
    ChildResult next = RunAgent({"-once"});
    EXPECT_EQ(next.exit_status, 0);
    EXPECT_EQ(next.err, "");
    EXPECT_LE(linesOf(runs_log).size(), 1u) << "ran twice";
    const std::vector<PostedResult> results = Results(*server);
    ASSERT_GT(results.size(), restart_from);
    if (kept) {
      EXPECT_EQ(results[restart_from].body, installed);
      EXPECT_EQ(ReadOptional(kOutboxPath), "{\n  \"results\": []\n}");
    }
  }
  EXPECT_GT(after_failed_post, 0u) << "no kill point came after the failed post";
  RecordProperty("kills", static_cast<int>(total - anchor));
  RecordProperty("kills_after_the_failed_post", static_cast<int>(after_failed_post));
}

}  // namespace
}  // namespace velm::e2e
