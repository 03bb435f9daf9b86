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

// Records `id` as an earlier process did.
void recordedEarlier(const std::string& path, std::string_view id, int64_t when) {
  AcceptedIds earlier_process;
  ReplayCycle earlier(path, earlier_process);
  ASSERT_TRUE(earlier.RecordAccepted(id, when));
}

std::map<std::string, int64_t> stored(const std::string& path) {
  ReplayStore store;
  EXPECT_TRUE(DecodeReplayStore(ReadTestFile(path), &store));
  return store.Completed.value_or(std::map<std::string, int64_t>{});
}

TEST(ReplayCycleTest, RejectedIdsAreWrittenTogether) {
  ScopedTempDir tmp;
  const std::string path = tmp.Join("lib/store.json");
  recordedEarlier(path, "old", kT - 100);
  const std::string before = ReadTestFile(path);

  AcceptedIds accepted;
  ReplayCycle replay(path, accepted);
  EXPECT_TRUE(replay.Seen("old"));
  EXPECT_FALSE(replay.Seen("r-1"));
  replay.NoteRejected("r-1", kT);
  replay.NoteRejected("old", kT + 1);  // a replayed id: its time is refreshed
  EXPECT_TRUE(replay.Seen("r-1"));     // handled earlier in this cycle
  EXPECT_EQ(ReadTestFile(path), before) << "noted ids wait for the next write";

  // An accepted command writes at once, with everything noted so far.
  ASSERT_TRUE(replay.RecordAccepted("a-1", kT + 2));
  EXPECT_EQ(stored(path),
            (std::map<std::string, int64_t>{{"a-1", kT + 2}, {"old", kT + 1}, {"r-1", kT}}));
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

  AcceptedIds accepted;
  ReplayCycle replay(path, accepted);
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
  ReplayCycle next(path, accepted);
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

  AcceptedIds accepted;
  ReplayCycle replay(path, accepted);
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
  // A damaged store: the ids that decoded count as seen, the one whose time did not included,
  // and the first write replaces it with what decoded (the time given as a text counts as 0 and
  // is pruned).
  const std::string damaged = tmp.Join("damaged.json");
  WriteTestFile(damaged, R"({"completed":{"a":1700000000,"b":"x"}})", 0600);
  AcceptedIds accepted;
  ReplayCycle replay(damaged, accepted);
  EXPECT_TRUE(replay.Seen("a"));
  EXPECT_TRUE(replay.Seen("b"));
  EXPECT_FALSE(replay.Seen("c"));
  replay.NoteRejected("c", kT);
  ASSERT_TRUE(replay.Flush(kT));
  EXPECT_EQ(stored(damaged), (std::map<std::string, int64_t>{{"a", kT}, {"c", kT}}));
  EXPECT_TRUE(replay.Seen("a"));
  EXPECT_TRUE(ReplayCycle(damaged, accepted).Seen("a")) << "the file now holds the store";

  // A store that cannot be read is never replaced: every write reports the read error.
  const std::string unreadable = tmp.Join("dir.json");
  ASSERT_EQ(::mkdir(unreadable.c_str(), 0700), 0);
  ReplayCycle blocked(unreadable, accepted);
  blocked.NoteRejected("r", kT);
  Status st = blocked.RecordAccepted("a", kT);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "read " + unreadable + ": is a directory");
  EXPECT_FALSE(blocked.Flush(kT).has_value());
  EXPECT_TRUE(blocked.Seen("a"));
}

TEST(ReplayCycleTest, KnownRejectedIdIsRefreshedOnlyByAWriteThatHappensAnyway) {
  ScopedTempDir tmp;
  const std::string path = tmp.Join("store.json");
  recordedEarlier(path, "old", kT - 100);
  const std::string before = ReadTestFile(path);
  AcceptedIds accepted;

  // A server re-sending a rejected id every cycle: no cycle rewrites (and flushes) the store.
  for (int64_t cycle = 0; cycle < 3; ++cycle) {
    ReplayCycle replay(path, accepted);
    EXPECT_TRUE(replay.Seen("old"));
    replay.NoteRejected("old", kT + cycle);
    ASSERT_TRUE(replay.Flush(kT + cycle));
    EXPECT_EQ(ReadTestFile(path), before) << "cycle " << cycle;
  }
  // A cycle that writes for another reason carries the new time.
  ReplayCycle replay(path, accepted);
  replay.NoteRejected("old", kT + 5);
  replay.NoteRejected("new", kT + 5);
  ASSERT_TRUE(replay.Flush(kT + 5));
  EXPECT_EQ(stored(path), (std::map<std::string, int64_t>{{"new", kT + 5}, {"old", kT + 5}}));
}

TEST(ReplayCycleTest, BoundsCountIdsAsWritten) {
  ScopedTempDir tmp;
  const std::string path = tmp.Join("store.json");
  // Ids of control characters: 46 bytes each in memory, 6 bytes per character in the file. The
  // file holds just over the bound, although the ids decoded add up to a fifth of it.
  const std::string control(40, '\x01');
  std::string escaped;
  for (size_t i = 0; i < control.size(); ++i) escaped += "\\u0001";
  std::string text = "{\"completed\":{";
  size_t written = 0;
  for (size_t i = 0; written < kMaxStoreBytesForRejectedIds; ++i) {
    const std::string suffix = std::to_string(100000 + i);
    text += (i ? ",\"" : "\"") + escaped + suffix + "\":" + std::to_string(kT);
    written += 4 + escaped.size() + suffix.size() + 2 + 2 + 10 + 2;
  }
  WriteTestFile(path, text + "}}", 0600);
  AcceptedIds accepted;
  ReplayCycle full(path, accepted);
  full.NoteRejected("new", kT + 1);
  ASSERT_TRUE(full.Flush(kT + 1));
  EXPECT_FALSE(stored(path).contains("new")) << "the file is full";

  // One id: 50 control characters are 300 bytes in the file, over the bound on a rejected id.
  const std::string empty = tmp.Join("empty.json");
  ReplayCycle replay(empty, accepted);
  const std::string long_written(50, '\x02');
  const std::string longest_written = std::string(42, '\x02') + "abcd";  // 252 + 4 bytes
  replay.NoteRejected(long_written, kT);
  replay.NoteRejected(longest_written, kT);
  ASSERT_TRUE(replay.Flush(kT));
  EXPECT_EQ(stored(empty), (std::map<std::string, int64_t>{{longest_written, kT}}));
}

TEST(ReplayCycleTest, AcceptedIdsOutliveAStoreThatCannotBeWritten) {
  ScopedTempDir tmp;
  // The store's directory would have to be made below a regular file: every write fails.
  WriteTestFile(tmp.Join("file"), "", 0600);
  const std::string path = tmp.Join("file/store.json");
  AcceptedIds accepted;
  {
    ReplayCycle replay(path, accepted);
    EXPECT_FALSE(replay.RecordAccepted("a-1", kT).has_value());
    replay.NoteRejected("r-1", kT);
    EXPECT_FALSE(replay.Flush(kT).has_value());
  }
  ReplayCycle next(path, accepted);
  EXPECT_TRUE(next.Seen("a-1")) << "accepted by this process, recorded or not";
  EXPECT_FALSE(next.Seen("r-1")) << "only accepted ids are remembered beyond their cycle";
}

TEST(ReplayCycleTest, AcceptedIdsAreBounded) {
  AcceptedIds ids;
  for (size_t i = 0; i <= kMaxRememberedAcceptedIds; ++i) ids.Add("a-" + std::to_string(i));
  EXPECT_EQ(ids.size(), kMaxRememberedAcceptedIds);
  EXPECT_FALSE(ids.Contains("a-0")) << "the oldest is forgotten first";
  EXPECT_TRUE(ids.Contains("a-1"));
  ids.Add("a-1");  // already there: keeps its place
  ids.Add("a-new");
  EXPECT_FALSE(ids.Contains("a-1"));
  EXPECT_TRUE(ids.Contains("a-new"));

  // Two ids of just over half the bytes: only the newer fits.
  const std::string big_1(kMaxRememberedAcceptedIdBytes / 2 + 1, '1');
  const std::string big_2(kMaxRememberedAcceptedIdBytes / 2 + 1, '2');
  ids.Add(big_1);
  ids.Add(big_2);
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_TRUE(ids.Contains(big_2));
  EXPECT_FALSE(ids.Contains(big_1));
  ids.Add("small");
  EXPECT_EQ(ids.size(), 2u);
  const std::string huge(kMaxRememberedAcceptedIdBytes + 1, 'h');
  ids.Add(huge);
  EXPECT_EQ(ids.size(), 1u) << "the newest is kept, whatever its size";
  EXPECT_TRUE(ids.Contains(huge));
}

}  // namespace
}  // namespace velm::state
