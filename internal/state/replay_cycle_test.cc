// The replay store as a cycle uses it: one read, rejected ids written together, bounds on what
// rejected commands add.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "internal/state/replay_store.h"
#include "internal/testing/temp_dir.h"

namespace velm::state {
namespace {

using velm::testing::ReadTestFile;
using velm::testing::ScopedTempDir;
using velm::testing::WriteTestFile;

constexpr int64_t kT = 1700000000;

std::map<std::string, int64_t> stored(const std::string& path) {
  ReplayStore store;
  EXPECT_TRUE(DecodeReplayStore(ReadTestFile(path), &store));
  return store.Completed.value_or(std::map<std::string, int64_t>{});
}

TEST(ReplayCycleTest, RejectedIdsAreWrittenTogether) {
  ScopedTempDir tmp;
  const std::string path = tmp.Join("lib/store.json");
  ASSERT_TRUE(MarkCompleted(path, "old", kT - 100));
  const std::string before = ReadTestFile(path);

  ReplayCycle replay(path);
  EXPECT_TRUE(replay.Seen("old"));
  EXPECT_FALSE(replay.Seen("r-1"));
  replay.NoteRejected("r-1", kT);
  replay.NoteRejected("old", kT + 1);  // a replayed id: its time is refreshed
  EXPECT_TRUE(replay.Seen("r-1"));     // handled earlier in this cycle
  EXPECT_EQ(ReadTestFile(path), before) << "noted ids wait for the next write";

  // An accepted command writes at once, with everything noted so far.
  ASSERT_TRUE(replay.RecordAccepted("a-1", kT + 2));
  EXPECT_EQ(stored(path), (std::map<std::string, int64_t>{
                              {"a-1", kT + 2}, {"old", kT + 1}, {"r-1", kT}}));
  replay.NoteRejected("r-2", kT + 3);
  ASSERT_TRUE(replay.Flush(kT + 4));
  EXPECT_EQ(stored(path).at("r-2"), kT + 3);

  // Nothing pending: Flush leaves the file alone.
  ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
  const std::string flushed = ReadTestFile(path);
  ASSERT_TRUE(replay.Flush(kT + 5));
  EXPECT_EQ(ReadTestFile(path), flushed);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0400u) << "not rewritten";
}

TEST(ReplayCycleTest, BoundsOnWhatRejectedIdsAdd) {
  ScopedTempDir tmp;
  const std::string path = tmp.Join("store.json");
  const std::string long_id(kMaxRecordedRejectedIdBytes + 1, 'x');
  const std::string longest_id(kMaxRecordedRejectedIdBytes, 'y');

  ReplayCycle replay(path);
  replay.NoteRejected(long_id, kT);
  replay.NoteRejected(longest_id, kT);
  for (size_t i = 0; i < kMaxRecordedRejectedIdsPerCycle + 10; ++i) {
    replay.NoteRejected("r-" + std::to_string(i), kT);
  }
  EXPECT_TRUE(replay.Seen(long_id)) << "handled in this cycle, recorded or not";
  EXPECT_TRUE(replay.Seen("r-" + std::to_string(kMaxRecordedRejectedIdsPerCycle + 9)));
  // Accepted commands are signed by the server: always recorded, whatever their length.
  const std::string long_accepted(kMaxRecordedRejectedIdBytes * 2, 'a');
  ASSERT_TRUE(replay.RecordAccepted(long_accepted, kT));
  ASSERT_TRUE(replay.Flush(kT));

  std::map<std::string, int64_t> ids = stored(path);
  EXPECT_FALSE(ids.contains(long_id));
  EXPECT_TRUE(ids.contains(longest_id));
  EXPECT_TRUE(ids.contains(long_accepted));
  EXPECT_EQ(ids.size(), kMaxRecordedRejectedIdsPerCycle + 1) << "the cap, plus the accepted id";
  EXPECT_TRUE(ids.contains("r-" + std::to_string(kMaxRecordedRejectedIdsPerCycle - 2)));
  EXPECT_FALSE(ids.contains("r-" + std::to_string(kMaxRecordedRejectedIdsPerCycle - 1)));

  // The next cycle may add its own share.
  ReplayCycle next(path);
  EXPECT_TRUE(next.Seen("r-0"));
  EXPECT_FALSE(next.Seen(long_id));
  next.NoteRejected("next-1", kT + 1);
  ASSERT_TRUE(next.Flush(kT + 1));
  EXPECT_TRUE(stored(path).contains("next-1"));
}

TEST(ReplayCycleTest, FullStoreTakesNoNewRejectedIds) {
  ScopedTempDir tmp;
  const std::string path = tmp.Join("store.json");
  // Ids of 200 bytes up to the limit on the store's id bytes, written directly.
  std::string text = "{\"completed\":{";
  const size_t count = kMaxStoreBytesForRejectedIds / 200 + 1;
  for (size_t i = 0; i < count; ++i) {
    std::string id = std::to_string(i);
    id.resize(200, '-');
    text += (i ? ",\"" : "\"") + id + "\":" + std::to_string(kT);
  }
  WriteTestFile(path, text + "}}", 0600);

  ReplayCycle replay(path);
  replay.NoteRejected("new", kT + 1);
  std::string first = "0";
  first.resize(200, '-');
  replay.NoteRejected(first, kT + 1);  // present: refreshed all the same
  ASSERT_TRUE(replay.RecordAccepted("accepted", kT + 1));
  std::map<std::string, int64_t> ids = stored(path);
  EXPECT_EQ(ids.size(), count + 1);
  EXPECT_FALSE(ids.contains("new"));
  EXPECT_EQ(ids.at(first), kT + 1);
  EXPECT_EQ(ids.at("accepted"), kT + 1);
}

TEST(ReplayCycleTest, DamagedAndUnreadableStores) {
  ScopedTempDir tmp;
  // A damaged store: its ids count as not seen, and the first write replaces it with what
  // decoded (the time given as a text counts as 0 and is pruned).
  const std::string damaged = tmp.Join("damaged.json");
  WriteTestFile(damaged, R"({"completed":{"a":1700000000,"b":"x"}})", 0600);
  ReplayCycle replay(damaged);
  EXPECT_FALSE(replay.Seen("a"));
  replay.NoteRejected("c", kT);
  ASSERT_TRUE(replay.Flush(kT));
  EXPECT_EQ(stored(damaged), (std::map<std::string, int64_t>{{"a", kT}, {"c", kT}}));
  EXPECT_TRUE(replay.Seen("a")) << "the file now holds the store as written";

  // A store that cannot be read is never replaced: every write reports the read error.
  const std::string unreadable = tmp.Join("dir.json");
  ASSERT_EQ(::mkdir(unreadable.c_str(), 0700), 0);
  ReplayCycle blocked(unreadable);
  blocked.NoteRejected("r", kT);
  Status st = blocked.RecordAccepted("a", kT);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "read " + unreadable + ": is a directory");
  EXPECT_FALSE(blocked.Flush(kT).has_value());
  EXPECT_TRUE(blocked.Seen("a"));
}

}  // namespace
}  // namespace velm::state
