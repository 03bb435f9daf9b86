/*
 * Tests the replay store through fresh ReplayCycle objects, each with an empty AcceptedIds, so
 * that only the file decides what counts as seen. Table cases check the exact file text after one
 * accepted record across retention edges, id order, escapes and damaged inputs, and which ids
 * count as seen when the file has problems. Further tests check that an unreadable store and
 * failed writes leave the old file in place. A seeded random loop runs decode, record and encode
 * in memory to show that any damaged text is repaired.
 */
#include "internal/state/replay_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <random>

#include "internal/testing/temp_dir.h"

namespace velm::state {
namespace {

using velm::testing::ModeOf;
using velm::testing::ReadTestFile;
using velm::testing::ScopedTempDir;
using velm::testing::WriteTestFile;

constexpr int64_t kT = 1700000000;
// Thirty days in seconds (30 * 86400), the same span as kReplayRetentionSeconds.
constexpr int64_t kDay30 = 2592000;

bool exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a link or a directory at the path counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

// The store at `path` as a new process's first cycle sees it.
bool seen(const std::string& path, std::string_view id) {
  // An empty AcceptedIds makes Seen answer only from the file and the new cycle.
  AcceptedIds none;
  return ReplayCycle(path, none).Seen(id);
}

// Records `id` as a new process's first cycle does when it accepts a command.
Status recordAccepted(const std::string& path, std::string_view id, int64_t nowUnix) {
  AcceptedIds none;
  ReplayCycle cycle(path, none);
  return cycle.RecordAccepted(id, nowUnix);
}

// The indented file form of a store with these entries, in the order given.
std::string storeText(std::initializer_list<std::pair<std::string, int64_t>> entries) {
  // Ids are pasted in unescaped, so callers pass only plain ids; for example {{"a", 1}} gives "{\n
  // \"completed\": {\n    \"a\": 1\n  }\n}", and no entries give "{\n  \"completed\": {}\n}".
  std::string text = "{\n  \"completed\": {";
  bool first = true;
  for (const auto& [id, t] : entries) {
    text += first ? "\n" : ",\n";
    first = false;
    text += "    \"" + id + "\": " + std::to_string(t);
  }
  return text + (first ? "}" : "\n  }") + "\n}";
}

TEST(ReplayStoreTest, FirstRecordCreatesDirectoriesAndFile) {
  ScopedTempDir tmp;
  const std::string path = tmp.Join("var/lib/completed-commands.json");
  EXPECT_FALSE(seen(path, "c-1"));
  ASSERT_TRUE(recordAccepted(path, "c-1", kT).has_value());
  EXPECT_EQ(ReadTestFile(path), "{\n  \"completed\": {\n    \"c-1\": 1700000000\n  }\n}");
  // Each directory the write makes is 0700, and the store itself is 0600.
  EXPECT_EQ(ModeOf(tmp.Join("var")), 0700);
  EXPECT_EQ(ModeOf(tmp.Join("var/lib")), 0700);
  EXPECT_EQ(ModeOf(path), 0600);
  // A successful write renames the temporary file away, so none is left behind.
  EXPECT_FALSE(exists(path + ".tmp"));
  EXPECT_TRUE(seen(path, "c-1"));
  EXPECT_FALSE(seen(path, "c-2"));
  EXPECT_FALSE(seen(path, "C-1"));  // ids are compared exactly
}

TEST(ReplayStoreTest, RecordingRewritesTheStore) {
  static const struct {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file
    std::string id;
    int64_t now;
    // The retention cases follow expired(). With now = kT + kDay30 the age of "a" is exactly
    // kDay30, not more, so it stays, and one second more drops it. In "extreme times", 0 minus
    // INT64_MIN overflows and falls back to now > recorded, which drops "min". In the "fraction"
    // case, now is kDay30 + 5: "y" at 5 is exactly kDay30 old and stays, while the undecoded times
    // count as 0 and go. Ids sort by byte: "0" < "A" < "_" < "a" < "é".
    std::string after;
  } cases[] = {
      {"no file", std::nullopt, "a", kT, storeText({{"a", kT}})},
      {"exactly 30 days kept", storeText({{"a", kT}}), "b", kT + kDay30,
       storeText({{"a", kT}, {"b", kT + kDay30}})},
      {"one second more dropped", storeText({{"a", kT}}), "b", kT + kDay30 + 1,
       storeText({{"b", kT + kDay30 + 1}})},
      {"future kept", storeText({{"z", kT + 10 * kDay30}}), "a", kT,
       storeText({{"a", kT}, {"z", kT + 10 * kDay30}})},
      {"same id gets the new time", storeText({{"a", 5}, {"b", kT}}), "a", kT + 7,
       storeText({{"a", kT + 7}, {"b", kT}})},
      {"recording an old time keeps entries newer than it", storeText({{"a", kT}}), "old", 1,
       storeText({{"a", kT}, {"old", 1}})},
      {"byte order of ids", R"({"completed":{"b":1,"é":2,"a":3,"B":4,"_":5,"a0":6,"A":7}})", "0", 8,
       storeText(
           {{"0", 8}, {"A", 7}, {"B", 4}, {"_", 5}, {"a", 3}, {"a0", 6}, {"b", 1}, {"é", 2}})},
      {"other keys dropped", R"({"version":2,"completed":{"a":1},"extra":{"b":2}})", "c", 2,
       storeText({{"a", 1}, {"c", 2}})},
      {"key matched without case", R"({"COMPLETED":{"a":1}})", "c", 2,
       storeText({{"a", 1}, {"c", 2}})},
      {"completed null", R"({"completed":null})", "a", kT, storeText({{"a", kT}})},
      {"empty map", R"({"completed":{}})", "a", kT, storeText({{"a", kT}})},
      {"document null", "null", "a", kT, storeText({{"a", kT}})},
      {"array", R"([{"completed":{"x":1}}])", "a", kT, storeText({{"a", kT}})},
      {"completed of the wrong type", R"({"completed":"x"})", "a", kT, storeText({{"a", kT}})},
      {"truncated", R"({"completed":{"x":1,)", "a", kT, storeText({{"a", kT}})},
      {"empty file", "", "a", kT, storeText({{"a", kT}})},
      {"not JSON", "completed: x", "a", kT, storeText({{"a", kT}})},
      // A time that does not decode counts as 0 and goes; good entries stay.
      {"time as text", R"({"completed":{"x":"1700000000","y":1699999999}})", "a", kT,
       storeText({{"a", kT}, {"y", kT - 1}})},
      {"time as fraction, exponent, huge, null, bool",
       R"({"completed":{"f":1.5,"e":1e3,"h":99999999999999999999,"n":null,"t":true,"y":5}})", "a",
       kDay30 + 5, storeText({{"a", kDay30 + 5}, {"y", 5}})},
      {"time counted as 0 is kept within 30 days of 0", R"({"completed":{"x":"late"}})", "a", 10,
       storeText({{"a", 10}, {"x", 0}})},
      {"extreme times without overflow",
       R"({"completed":{"min":-9223372036854775808,"max":9223372036854775807}})", "a", 0,
       storeText({{"a", 0}, {"max", INT64_MAX}})},
      {"extreme now", storeText({{"max", INT64_MAX}, {"zero", 0}}), "a", INT64_MIN,
       storeText({{"a", INT64_MIN}, {"max", INT64_MAX}, {"zero", 0}})},
      {"ids needing escapes", std::nullopt, "l\nf\"<", kT,
       "{\n  \"completed\": {\n    \"l\\nf\\\"\\u003c\": 1700000000\n  }\n}"},
  };
  // Each case gets its own directory, so no store carries over between cases.
  for (const auto& c : cases) {
    ScopedTempDir tmp;
    const std::string path = tmp.Join("completed-commands.json");
    if (c.before) WriteTestFile(path, *c.before, 0600);
    Status st = recordAccepted(path, c.id, c.now);
    ASSERT_TRUE(st.has_value()) << c.name << ": " << st.error().message();
    EXPECT_EQ(ReadTestFile(path), c.after) << c.name;
    EXPECT_FALSE(exists(path + ".tmp")) << c.name;
    // A new cycle must read the rewritten file and find the id just recorded.
    EXPECT_TRUE(seen(path, c.id)) << c.name;
  }
}

TEST(ReplayStoreTest, SeenAfterProblemsWithTheFile) {
  static const struct {
    const char* name;
    std::string content;
    // Damaged files keep whatever decoded: an id whose time is text stays with time 0, but a
    // syntax error anywhere sets nothing, so "a" is not seen.
    bool seen_a;
  } cases[] = {
      {"recorded", R"({"completed":{"a":1}})", true},
      {"recorded with a negative time", R"({"completed":{"a":-1}})", true},
      {"recorded with the key in other case", R"({"Completed":{"a":1}})", true},
      {"not recorded", R"({"completed":{"b":1,"A":1}})", false},
      {"completed null", R"({"completed":null})", false},
      {"document null", "null", false},
      {"array", R"([{"completed":{"a":1}}])", false},
      // The ids that decoded count: one damaged entry must not let every command run again.
      {"another id's time as text", R"({"completed":{"a":1,"b":"2"}})", true},
      {"its own time as text", R"({"completed":{"a":"1"}})", true},
      {"completed of the wrong type", R"({"completed":["a"]})", false},
      {"truncated", R"({"completed":{"a":1})", false},
      {"trailing garbage", R"({"completed":{"a":1}} x)", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    ScopedTempDir tmp;
    const std::string path = tmp.Join("store.json");
    WriteTestFile(path, c.content, 0600);
    EXPECT_EQ(seen(path, "a"), c.seen_a) << c.name;
  }
  ScopedTempDir tmp;
  // The temporary directory itself as the store: the read fails and nothing decodes, yet making
  // the cycle and asking Seen still work.
  EXPECT_FALSE(seen(tmp.path(), "a"));  // a directory cannot be read
}

TEST(ReplayStoreTest, UnreadableStoreIsLeftAloneAndReported) {
  ScopedTempDir tmp;
  // Root reads any file, so a directory in the store's place stands in for an unreadable file.
  const std::string path = tmp.Join("store.json");
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  Status st = recordAccepted(path, "a", kT);
  ASSERT_FALSE(st.has_value());
  // The write stops at the read error before writing anything, so the message is the read's own.
  EXPECT_EQ(st.error().message(), "read " + path + ": is a directory");
  EXPECT_FALSE(exists(path + ".tmp"));
}

TEST(ReplayStoreTest, WriteFailuresKeepTheOldStore) {
  ScopedTempDir tmp;
  const std::string path = tmp.Join("store.json");
  const std::string old_store = storeText({{"a", kT}});
  WriteTestFile(path, old_store, 0600);

  // The temporary file cannot be created.
  ASSERT_EQ(::mkdir((path + ".tmp").c_str(), 0700), 0);
  Status st = recordAccepted(path, "b", kT);
  ASSERT_FALSE(st.has_value());
  // A directory at the temporary path makes the open fail before the store is touched.
  EXPECT_EQ(st.error().message(), "open " + path + ".tmp: is a directory");
  // The old store is intact because only the temporary file would have been renamed over it.
  EXPECT_EQ(ReadTestFile(path), old_store);
  ASSERT_EQ(::rmdir((path + ".tmp").c_str()), 0);

  // A temporary file left by an interrupted write is simply overwritten.
  WriteTestFile(path + ".tmp", "half a sto", 0600);
  // A leftover temporary file is replaced, and the write goes through as usual.
  ASSERT_TRUE(recordAccepted(path, "b", kT).has_value());
  EXPECT_EQ(ReadTestFile(path), storeText({{"a", kT}, {"b", kT}}));
  EXPECT_FALSE(exists(path + ".tmp"));

  // The directory cannot be created.
  WriteTestFile(tmp.Join("file"), "x");
  // The parent path runs through a regular file, so making the directory fails with "not a
  // directory".
  st = recordAccepted(tmp.Join("file/sub/store.json"), "a", kT);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("not a directory"), std::string::npos)
      << st.error().message();
}

// Whatever a damaged store holds, recording an id gives a store text that decodes cleanly and
// holds the id (the steps of a record, in memory to keep the many rounds fast).
TEST(ReplayStoreTest, AnyDamagedStoreIsRepairedByTheNextRecord) {
  // Once undamaged, recording at kT keeps "a" and "c" (at most one second old) and prunes "b",
  // whose time is long before kT.
  const std::string valid = R"({"completed":{"a":1700000000,"b":-5,"c":1699999999}})";
  // A fixed seed makes every round, and any failing input, the same on each run.
  std::mt19937 rng(11);
  for (int round = 0; round < 2000; ++round) {
    std::string damaged = valid;
    // Between one and four edits; the loop stops early once the text is empty, since at would have
    // no byte to pick.
    for (int edits = 1 + static_cast<int>(rng() % 4); edits > 0 && !damaged.empty(); --edits) {
      const size_t at = rng() % damaged.size();
      // Each edit overwrites a byte with a random value, erases one to eight bytes, or cuts the
      // text off at the chosen byte.
      switch (rng() % 3) {
        case 0:
          damaged[at] = static_cast<char>(rng());
          break;
        case 1:
          damaged.erase(at, 1 + rng() % 8);
          break;
        default:
          damaged.resize(at);
          break;
      }
    }
    const std::string id = "id-" + std::to_string(round);
    ReplayStore store;
    (void)DecodeReplayStore(damaged, &store);
    RecordCompleted(store, id, kT);
    ErrorOr<std::string> text = EncodeReplayStore(store);
    ASSERT_TRUE(text.has_value()) << damaged;
    ReplayStore reread;
    // The rewritten text must decode without any error, whatever the damaged input was.
    ASSERT_TRUE(DecodeReplayStore(*text, &reread).has_value()) << damaged << "\n" << *text;
    ASSERT_TRUE(reread.Completed.has_value());
    EXPECT_EQ(reread.Completed->at(id), kT) << damaged;
    // Pruning in RecordCompleted leaves no time more than kDay30 before kT; times after kT give a
    // negative difference and pass.
    for (const auto& [key, t] : *reread.Completed) EXPECT_LE(kT - t, kDay30) << damaged;
  }
}

}  // namespace
}  // namespace velm::state
