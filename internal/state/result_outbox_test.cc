/*
 * Tests ResultOutbox against real files in a temporary directory. It checks the exact indented
 * text and 0600 mode of a save, rereading and removing, and how damaged or unreadable files are
 * reported and replaced. It also covers each of the three bounds with their drop counts, and a
 * failed save that is kept for the next one.
 */
#include "internal/state/result_outbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/testing/temp_dir.h"

namespace velm::state {
namespace {

using velm::testing::ReadTestFile;
using velm::testing::ScopedTempDir;
using velm::testing::WriteTestFile;

// A fixed clock, so the kept_at values in the expected text are known.
constexpr int64_t kT = 1'800'000'000;

std::vector<std::string> idsOf(const ResultOutbox& outbox) {
  std::vector<std::string> ids;
  for (const KeptResult& r : outbox.results()) ids.push_back(r.CommandID);
  return ids;
}

// Results differ only in id and output; status is fixed and kept_at comes from Keep.
KeptResult result(std::string id, std::string output = "") {
  return {.CommandID = std::move(id), .Status = "success", .Output = std::move(output)};
}

TEST(ResultOutboxTest, KeptResultsSurviveInTheFileOldestFirst) {
  ScopedTempDir tmp;
  const std::string path = tmp.Join("state/pending-results.json");
  {
    ResultOutbox outbox(path, kT);
    EXPECT_FALSE(outbox.problem());
    EXPECT_TRUE(outbox.results().empty());
    // Not dirty, so Save succeeds without creating the file the next line checks for.
    ASSERT_TRUE(outbox.Save(kT)) << "nothing to write";
    struct stat st {};
    EXPECT_NE(::stat(path.c_str(), &st), 0) << "an outbox that never kept anything has no file";

    outbox.Keep({.CommandID = "c-2", .Status = "failed", .Output = "E: <x>", .Error = "exit 100"},
                kT);
    outbox.Keep(result("c-1", "ok"), kT + 1);
    // Its new kept_at, kT + 2 = 1800000002, appears in the first entry below.
    outbox.Keep(result("c-2", "again"), kT + 2);  // replaced where it stands
    ASSERT_TRUE(outbox.Save(kT + 2));
  }
  EXPECT_EQ(ReadTestFile(path),
            "{\n"
            "  \"results\": [\n"
            "    {\n"
            "      \"command_id\": \"c-2\",\n"
            "      \"status\": \"success\",\n"
            "      \"output\": \"again\",\n"
            "      \"error\": \"\",\n"
            "      \"kept_at\": 1800000002\n"
            "    },\n"
            "    {\n"
            "      \"command_id\": \"c-1\",\n"
            "      \"status\": \"success\",\n"
            "      \"output\": \"ok\",\n"
            "      \"error\": \"\",\n"
            "      \"kept_at\": 1800000001\n"
            "    }\n"
            "  ]\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The temporary file was renamed, not left beside the target.
  EXPECT_EQ(::stat((path + ".tmp").c_str(), &st), -1);

  ResultOutbox reread(path, kT + 3);
  EXPECT_EQ(idsOf(reread), (std::vector<std::string>{"c-2", "c-1"}));
  ASSERT_NE(reread.Find("c-1"), nullptr);
  EXPECT_EQ(reread.Find("c-1")->Output, "ok");
  EXPECT_EQ(reread.Find("c-3"), nullptr);
  reread.Remove("c-2");
  reread.Remove("c-3");
  // Removing c-3, which was never kept, must not fail. Removing c-2 dirties the outbox, so the
  // file shrinks to c-1.
  ASSERT_TRUE(reread.Save(kT + 3));
  EXPECT_EQ(idsOf(ResultOutbox(path, kT + 3)), std::vector<std::string>{"c-1"});
}

TEST(ResultOutboxTest, DamagedOrUnreadableFileIsAnEmptyOutboxWithItsReason) {
  ScopedTempDir tmp;
  const std::string path = tmp.Join("pending-results.json");
  static const struct {
    const char* name;
    const char* text;
    const char* problem;  // a prefix
  } cases[] = {
      {"not JSON", "{\"results\": [", "unexpected end of JSON input"},
      {"wrong type", R"({"results":[{"command_id":"c-1","kept_at":"yesterday"}]})", "json: "},
      {"entry without id", R"({"results":[{"command_id":"c-1"},{"status":"success"}]})",
       "results[1]: no command id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteTestFile(path, c.text, 0600);
    ResultOutbox outbox(path, kT);
    ASSERT_TRUE(outbox.problem());
    // rfind at position 0 tests that the problem starts with the expected prefix.
    EXPECT_EQ(outbox.problem()->rfind(c.problem, 0), 0u) << *outbox.problem();
    EXPECT_TRUE(outbox.results().empty());
    // The first save replaces the damage, even with nothing kept.
    ASSERT_TRUE(outbox.Save(kT));
    // The decode failure set dirty_, so even an empty save writes the empty list.
    EXPECT_EQ(ReadTestFile(path), "{\n  \"results\": []\n}");
  }
  ASSERT_EQ(::mkdir(tmp.Join("dir").c_str(), 0700), 0);
  // A directory at the path fails the read with an error other than ENOENT, so it is a problem,
  // not an empty start.
  ResultOutbox directory(tmp.Join("dir"), kT);
  ASSERT_TRUE(directory.problem());
  EXPECT_EQ(*directory.problem(), "read " + tmp.Join("dir") + ": is a directory");

  WriteTestFile(path, R"({"results":null})", 0600);
  EXPECT_FALSE(ResultOutbox(path, kT).problem()) << "null is an empty list";
}

TEST(ResultOutboxTest, BoundsDropTheOldestAndCountThem) {
  ScopedTempDir tmp;
  const std::string path = tmp.Join("pending-results.json");
  constexpr int64_t kWeek = 7 * 24 * 60 * 60;
  {
    // Age: exactly a week is kept, a second more is not.
    ResultOutbox outbox(path, kT);
    outbox.Keep(result("old"), kT);
    outbox.Keep(result("week"), kT + 1);
    outbox.Keep(result("future"), kT + 2 * kWeek);
    // At kT + kWeek + 1, "old" is a week and a second old and dropped, "week" is exactly a week
    // old and kept, and "future" has a negative age and stays.
    ASSERT_TRUE(outbox.Save(kT + kWeek + 1));
    EXPECT_EQ(idsOf(outbox), (std::vector<std::string>{"week", "future"}));
    EXPECT_EQ(outbox.TakeDropped(), 1u);
    EXPECT_EQ(outbox.TakeDropped(), 0u);
  }
  {
    // Count: the newest 1,000 stay.
    ResultOutbox outbox(tmp.Join("count.json"), kT);
    // 1005 results share one time. Walking newest first stops at 1000, so c-0 to c-4 go and c-5 is
    // the oldest left.
    for (int i = 0; i < 1005; ++i) outbox.Keep(result("c-" + std::to_string(i)), kT);
    ASSERT_TRUE(outbox.Save(kT));
    ASSERT_EQ(outbox.results().size(), kMaxKeptResults);
    EXPECT_EQ(outbox.results().front().CommandID, "c-5");
    EXPECT_EQ(outbox.TakeDropped(), 5u);
  }
  {
    // Bytes: five outputs of 1 MiB do not fit in 4 MiB, the oldest goes; one larger than the
    // whole outbox never fits and leaves the others alone.
    ResultOutbox outbox(tmp.Join("bytes.json"), kT);
    const std::string mib(1 << 20, 'x');
    for (int i = 0; i < 5; ++i) outbox.Keep(result("m-" + std::to_string(i), mib), kT);
    // The newest result, larger than the limit on its own, so it is skipped while the older ones
    // are still weighed.
    outbox.Keep(result("huge", std::string(kMaxKeptResultBytes, 'y')), kT);
    ASSERT_TRUE(outbox.Save(kT));
    EXPECT_EQ(idsOf(outbox), (std::vector<std::string>{"m-2", "m-3", "m-4"}))
        << "three of 1 MiB and their JSON fit, four do not";
    // The three dropped are huge, m-1 and m-0.
    EXPECT_EQ(outbox.TakeDropped(), 3u);
    // The saved file holds exactly the bounded list.
    EXPECT_EQ(idsOf(ResultOutbox(tmp.Join("bytes.json"), kT)), idsOf(outbox));
  }
}

TEST(ResultOutboxTest, FailedSaveKeepsTheResultsForTheNextOne) {
  ScopedTempDir tmp;
  const std::string blocker = tmp.Join("not-a-dir");
  // A plain file where a directory is needed makes the directory creation fail.
  WriteTestFile(blocker, "", 0600);
  ResultOutbox outbox(blocker + "/pending-results.json", kT);
  outbox.Keep(result("c-1"), kT);
  Status saved = outbox.Save(kT);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "mkdir " + blocker + ": not a directory");
  EXPECT_EQ(idsOf(outbox), std::vector<std::string>{"c-1"});
  ASSERT_EQ(::unlink(blocker.c_str()), 0);
  // With the blocker gone the directories can be made, and dirty_ survived the failure.
  ASSERT_TRUE(outbox.Save(kT)) << "still dirty, written now";
  EXPECT_EQ(idsOf(ResultOutbox(blocker + "/pending-results.json", kT)),
            std::vector<std::string>{"c-1"});
}

}  // namespace
}  // namespace velm::state
