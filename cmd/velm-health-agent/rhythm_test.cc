/*
 * Checks the timing helpers the service loop uses: the range check on splay and jitter settings,
 * mapping a random draw onto a range, the splay and jitter durations, reading Retry-After, the
 * Backoff state machine, the heartbeat schedule and the Ticker's rhythm. Each random source is
 * fixed or scripted, so every expected duration can be worked out by hand. Draws of 0, the maximum
 * and 2^63 land at the bottom, top and middle of a range. Most tests walk a case table and attach
 * the inputs to each failure message.
 */
#include "cmd/velm-health-agent/rhythm.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "cmd/velm-health-agent/ticker.h"

namespace velm::driver {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

constexpr uint64_t kLowest = 0;
constexpr uint64_t kHighest = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kMiddle = uint64_t{1} << 63;

// A source that gives the same draw every time.
RandomSource fixed(uint64_t draw) {
  // Captures the draw by value, so every call and every copy returns that same number.
  return [draw] { return draw; };
}

// A source that gives the draws in order, then the last again.
RandomSource sequence(std::vector<uint64_t> draws) {
  // The position lives in a shared_ptr, so copies of the returned source advance one common
  // counter instead of each restarting at the first draw.
  auto next = std::make_shared<size_t>(0);
  return [draws = std::move(draws), next] {
    // The index is clamped to the last element: draws {a, b} give a, b, b, b and so on.
    uint64_t d = draws[std::min(*next, draws.size() - 1)];
    ++*next;
    return d;
  };
}

// Both limits are inclusive: splay may be 0 to 86400 seconds and jitter 0 to 50 percent, and the
// message quotes the rejected value as given, even the int64 minimum.
TEST(RhythmSettingsTest, OutOfRangeValuesAreConfigurationErrors) {
  static const struct {
    int64_t splay, jitter;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {.splay = 0, .jitter = 0, .error = nullptr},
      {.splay = 86400, .jitter = 50, .error = nullptr},
      {.splay = -1,
       .jitter = 0,
       .error = "splay_seconds must be from 0 to 86400 (one day), got -1"},
      {.splay = 86401,
       .jitter = 0,
       .error = "splay_seconds must be from 0 to 86400 (one day), got 86401"},
      {.splay = std::numeric_limits<int64_t>::min(),
       .jitter = 0,
       .error = "splay_seconds must be from 0 to 86400 (one day), got -9223372036854775808"},
      {.splay = 0, .jitter = -5, .error = "poll_jitter_percent must be from 0 to 50, got -5"},
      {.splay = 0, .jitter = 51, .error = "poll_jitter_percent must be from 0 to 50, got 51"},
  };
  for (const auto& c : cases) {
    config::Config config;
    config.SplaySeconds = c.splay;
    config.PollJitterPercent = c.jitter;
    // The Status converts to true when both settings are accepted; when one is not, error() holds
    // the text the service logs as its fatal line.
    Status checked = CheckRhythmSettings(config);
    if (c.error == nullptr) {
      EXPECT_TRUE(checked) << c.splay << " " << c.jitter;
    } else {
      // ASSERT rather than EXPECT, so error() is never read from a status that succeeded.
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), c.error);
    }
  }
}

TEST(RhythmRandomTest, DrawsSpanTheWholeRange) {
  // The range is inclusive at the top: the highest draw maps to 99 itself, not 98.
  EXPECT_EQ(UniformUpTo(fixed(kLowest), 99), 0u);
  EXPECT_EQ(UniformUpTo(fixed(kHighest), 99), 99u);
  EXPECT_EQ(UniformUpTo(fixed(kMiddle), 99), 50u);
  // A limit of 0 admits only 0, whatever the draw.
  EXPECT_EQ(UniformUpTo(fixed(kHighest), 0), 0u);
  // With the full 64-bit range as the limit, the draw passes through unchanged.
  EXPECT_EQ(UniformUpTo(fixed(12345), kHighest), 12345u);

  // A splay of 0 is no delay, even at the highest draw.
  EXPECT_EQ(SplayDelay(0, fixed(kHighest)), SteadyDuration::zero());
  EXPECT_EQ(SplayDelay(600, fixed(kLowest)), SteadyDuration::zero());
  EXPECT_EQ(SplayDelay(600, fixed(kHighest)), seconds(600));
  // The middle draw gives half the splay: 600 s becomes 300 s.
  EXPECT_EQ(SplayDelay(600, fixed(kMiddle)), seconds(300));

  EXPECT_EQ(JitterOffset(seconds(15), 0, fixed(kHighest)), SteadyDuration::zero());
  // The offset spans minus to plus the percentage of the interval: 20 % of 15 s is 3 s, so the
  // lowest draw gives -3 s and the highest +3 s.
  EXPECT_EQ(JitterOffset(seconds(15), 20, fixed(kLowest)), -seconds(3));
  EXPECT_EQ(JitterOffset(seconds(15), 20, fixed(kHighest)), seconds(3));
  // Half of 15 s is 7.5 s, so the offset is kept below whole seconds rather than rounded.
  EXPECT_EQ(JitterOffset(seconds(15), 50, fixed(kHighest)), milliseconds(7500));
  const auto longest = SteadyDuration::max();
  // Even the largest duration must give an offset of the right sign at both ends; the percent of
  // it has to be taken without the product leaving the duration's range.
  EXPECT_GT(JitterOffset(longest, 50, fixed(kHighest)), SteadyDuration::zero()) << "no overflow";
  EXPECT_LT(JitterOffset(longest, 50, fixed(kLowest)), SteadyDuration::zero());
}

TEST(RetryAfterTest, SecondsAndDatesAreReadAndEverythingElseIgnored) {
  // Wed, 21 Oct 2026 07:28:00 GMT
  const system_clock::time_point now = system_clock::from_time_t(1792567680);
  // Plain seconds may carry surrounding spaces and leading zeros and are capped at one day. The
  // three HTTP date forms count from now, and a date already past counts as 0. Signs, fractions,
  // units, empty text, zones other than GMT and impossible times are all rejected.
  static const struct {
    const char* value;
    std::optional<int64_t> seconds;
  } cases[] = {
      {"120", 120},
      {" 0 ", 0},
      {"0000030", 30},
      {"86400", 86400},
      {"86401", 86400},
      {"99999999999999999999999999", 86400},  // huge: capped, not wrapped
      {"Wed, 21 Oct 2026 07:30:00 GMT", 120},
      {"Wednesday, 21-Oct-26 07:29:00 GMT", 60},
      {"Wed Oct 21 07:28:10 2026", 10},
      {"Wed, 21 Oct 2026 07:00:00 GMT", 0},  // passed already
      {"Thu, 21 Oct 2027 07:28:00 GMT", 86400},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"5 seconds", std::nullopt},
      {"Wed, 21 Oct 2026 07:30:00 UTC", std::nullopt},
      {"Wed, 21 Oct 2026 25:30:00 GMT", std::nullopt},
  };
  for (const auto& c : cases) {
    // now serves only the date forms, which become the seconds from it to the date.
    std::optional<seconds> got = ParseRetryAfter(c.value, now);
    if (!c.seconds) {
      EXPECT_FALSE(got) << c.value;
    } else {
      ASSERT_TRUE(got) << c.value;
      EXPECT_EQ(got->count(), *c.seconds) << c.value;
    }
  }
}

// The first argument of AfterCycle is true for a cycle the server did not answer; the service
// passes !report.server_answered.
TEST(BackoffTest, WaitsDoubleWithFullJitterUpToTheCapAndResetOnAnswer) {
  // The highest draw shows each ceiling: 2, 4, 8, 16 intervals, then the cap of 16.
  Backoff highest(seconds(15), fixed(kHighest));
  std::vector<int64_t> waits;
  std::vector<std::string> logs;
  for (int i = 0; i < 6; ++i) {
    Backoff::Step step = highest.AfterCycle(true, std::nullopt);
    ASSERT_TRUE(step.wait);
    waits.push_back(std::chrono::duration_cast<seconds>(*step.wait).count());
    logs.push_back(step.log.value_or(""));
  }
  // With a 15 s interval the highest draw reaches each ceiling: 2, 4, 8 and 16 intervals give 30,
  // 60, 120 and 240 s. Then the cap of 16 intervals holds.
  EXPECT_EQ(waits, (std::vector<int64_t>{30, 60, 120, 240, 240, 240}));
  // A line is logged only when the wait changes, so the two repeated 240 s waits log nothing.
  EXPECT_EQ(logs, (std::vector<std::string>{"backoff: next cycle in 30 seconds",
                                            "backoff: next cycle in 60 seconds",
                                            "backoff: next cycle in 120 seconds",
                                            "backoff: next cycle in 240 seconds", "", ""}));
  // An answered cycle returns no wait, so the ticker keeps its own rhythm, and it logs the reset
  // once.
  Backoff::Step answered = highest.AfterCycle(false, std::nullopt);
  EXPECT_FALSE(answered.wait);
  EXPECT_EQ(answered.log, "backoff: reset to the poll interval of 15 seconds");
  EXPECT_FALSE(highest.AfterCycle(false, std::nullopt).log) << "one line per change";
  EXPECT_EQ(highest.AfterCycle(true, std::nullopt).wait, seconds(30)) << "starts over";

  // One second is one.
  Backoff quick(seconds(1), fixed(kLowest));
  // The log text uses the singular for exactly one second.
  EXPECT_EQ(quick.AfterCycle(true, std::nullopt).log, "backoff: next cycle in 1 second");
  EXPECT_EQ(quick.AfterCycle(false, std::nullopt).log,
            "backoff: reset to the poll interval of 1 second");

  // The lowest draw never waits less than the interval.
  Backoff lowest(seconds(15), fixed(kLowest));
  // The draw falls between the interval and the current ceiling, so the lowest draw waits exactly
  // one interval on every step and never lengthens.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lowest.AfterCycle(true, std::nullopt).wait, seconds(15));

  // A draw half-way: the interval plus half the span above it.
  Backoff middle(seconds(10), sequence({kMiddle, kMiddle}));
  // Ceiling 20 s: 10 + (20 - 10) / 2 = 15 s. The next ceiling is 40 s: 10 + (40 - 10) / 2 = 25 s.
  EXPECT_EQ(middle.AfterCycle(true, std::nullopt).wait, seconds(15));
  EXPECT_EQ(middle.AfterCycle(true, std::nullopt).wait, seconds(25));

  // An hour caps long intervals; an interval longer than that is never shortened.
  Backoff slow(seconds(600), fixed(kHighest));
  // With a 600 s interval the ceilings go 1200, 2400 and then 4800, which is held to the 3600 s
  // cap.
  for (int i = 0; i < 5; ++i) (void)slow.AfterCycle(true, std::nullopt);
  EXPECT_EQ(slow.AfterCycle(true, std::nullopt).wait, seconds(3600));
  Backoff slowest(seconds(7200), fixed(kHighest));
  // When the interval itself exceeds the hour cap, the wait is the interval and not the cap.
  EXPECT_EQ(slowest.AfterCycle(true, std::nullopt).wait, seconds(7200));
  Backoff longest(SteadyDuration::max(), fixed(kHighest));
  // Doubling the largest duration must stay at the largest value instead of wrapping.
  EXPECT_EQ(longest.AfterCycle(true, std::nullopt).wait, SteadyDuration::max());
}

TEST(BackoffTest, RetryAfterIsHonouredWithinTheIntervalAndAnHour) {
  static const struct {
    int64_t retry_after;
    int64_t wait;  // with the lowest draw, which alone would wait one interval
  } cases[] = {
      {.retry_after = 120, .wait = 120},
      {.retry_after = 0, .wait = 15},  // floored at the interval
      {.retry_after = 5, .wait = 15},
      {.retry_after = 3600, .wait = 3600},
      {.retry_after = 86400, .wait = 3600},  // capped at an hour
  };
  for (const auto& c : cases) {
    Backoff backoff(seconds(15), fixed(kLowest));
    // The lowest draw alone waits 15 s. Retry-After raises the wait to what it asks, never below
    // the interval and never above an hour.
    EXPECT_EQ(backoff.AfterCycle(true, seconds(c.retry_after)).wait, seconds(c.wait))
        << c.retry_after;
  }
  // A shorter Retry-After than the drawn wait does not shorten it.
  Backoff highest(seconds(15), fixed(kHighest));
  // The wait is the larger of the drawn 30 s and the asked 20 s.
  EXPECT_EQ(highest.AfterCycle(true, seconds(20)).wait, seconds(30));
  // Nor does a Retry-After make a cycle with an answer back off.
  EXPECT_FALSE(highest.AfterCycle(false, seconds(600)).wait);
}

TEST(HeartbeatScheduleTest, FirstCycleThenTheFirstCycleAtOrAfterItIsDue) {
  const SteadyTime t0 = SteadyTime(seconds(1000));
  static const struct {
    const char* name;
    bool enabled;
    int64_t heartbeat_seconds;
    std::vector<int64_t> cycle_starts;  // seconds after t0
    std::vector<bool> sent;
  } cases[] = {
      {"off: every cycle", false, 300, {0, 15, 30}, {true, true, true}},
      {"every 60 s of 15 s cycles",
       true,
       60,
       {0, 15, 30, 45, 60, 75, 119, 120, 181},
       {true, false, false, false, true, false, false, true, true}},
      {"a late cycle sends and the period runs from it",
       true,
       60,
       {0, 70, 125, 130},
       {true, true, false, true}},
      {"not positive: every cycle", true, 0, {0, 15}, {true, true}},
      {"negative: every cycle", true, -60, {0, 15}, {true, true}},
      {"shorter than the poll interval: every cycle", true, 10, {0, 15, 30}, {true, true, true}},
      {"huge: only the first", true, std::numeric_limits<int64_t>::max(), {0, 15}, {true, false}},
  };
  for (const auto& c : cases) {
    // The third argument is the poll period; a heartbeat period shorter than it sends on every
    // cycle.
    HeartbeatSchedule schedule(c.enabled, c.heartbeat_seconds, seconds(15));
    std::vector<bool> sent;
    // Worked case "a late cycle": 0 sends, and 70 is at least 60 after 0 so it sends and restarts
    // the period. Then 125 is only 55 after 70 and is skipped, while 130 sends.
    for (int64_t start : c.cycle_starts) sent.push_back(schedule.Due(t0 + seconds(start)));
    EXPECT_EQ(sent, c.sent) << c.name;
  }
}

TEST(TickerJitterTest, EachWaitIsTheIntervalPlusItsOwnOffset) {
  const Ticker::TimePoint t0 = Ticker::TimePoint(seconds(1000));
  std::vector<Ticker::Duration> offsets = {seconds(3), -seconds(2), seconds(0), -seconds(3)};
  size_t next = 0;
  // The offsets are taken in turn, one per wait: the first start is t0 + 10 + 3 = 13.
  Ticker ticker(t0, seconds(10), [&] { return offsets[next++ % offsets.size()]; });
  Ticker::TimePoint now = t0;
  std::vector<int64_t> starts;
  // Each value is how long the cycle started at that point runs, in seconds.
  for (int64_t duration : {1, 25, 1, 1}) {
    Ticker::TimePoint start = ticker.NextStart(now);
    starts.push_back(std::chrono::duration_cast<seconds>(start - t0).count());
    now = start + seconds(duration);
  }
  // 13, then 13 + 8 = 21; the cycle from 21 ends at 46, past 21 + 10 = 31 and 41: it starts at
  // once and the rhythm goes on from 41, 41 + 7 = 48.
  EXPECT_EQ(starts, (std::vector<int64_t>{13, 21, 46, 48}));
}

TEST(TickerJitterTest, DelayMovesTheRhythm) {
  const Ticker::TimePoint t0 = Ticker::TimePoint(seconds(1000));
  Ticker ticker(t0, seconds(15));
  // Without a jitter source, the first start is one interval after t0, even when asked one second
  // later.
  EXPECT_EQ(ticker.NextStart(t0 + seconds(1)), t0 + seconds(15));
  // Delay returns now plus the wait and makes it the new base of the rhythm: 16 + 100 = 116.
  EXPECT_EQ(ticker.Delay(t0 + seconds(16), seconds(100)), t0 + seconds(116));
  // From the new base the next tick is 116 + 15 = 131, even though the clock is already at 117.
  EXPECT_EQ(ticker.NextStart(t0 + seconds(117)), t0 + seconds(131));
  // A wait too large to add to now gives the largest time point instead of wrapping.
  EXPECT_EQ(ticker.Delay(t0, SteadyDuration::max()), Ticker::TimePoint::max());
}

}  // namespace
}  // namespace velm::driver
