#include "cmd/velm-health-agent/ticker.h"

#include <gtest/gtest.h>

#include <limits>

namespace velm::driver {
namespace {

using std::chrono::seconds;
using TimePoint = Ticker::TimePoint;

// Runs cycles of the given durations under the tick rule, the ticker started at the end of the
// first cycle (time 1000 s), and returns each cycle's start relative to that instant.
std::vector<int64_t> simulate(int64_t period, const std::vector<int64_t>& durations) {
  const TimePoint first_end = TimePoint(seconds(1000));
  Ticker ticker(first_end, seconds(period));
  TimePoint now = first_end;
  std::vector<int64_t> starts;
  for (int64_t d : durations) {
    TimePoint start = ticker.NextStart(now);
    EXPECT_GE(start, now);
    starts.push_back(std::chrono::duration_cast<seconds>(start - first_end).count());
    now = start + seconds(d);
  }
  return starts;
}

TEST(TickerTest, CycleStartsFollowTheFixedRhythm) {
  static const struct {
    const char* name;
    int64_t period;
    std::vector<int64_t> durations;
    std::vector<int64_t> starts;
  } cases[] = {
      {"short cycles keep the period", 10, {1, 1, 1}, {10, 20, 30}},
      {"instant cycles", 10, {0, 0, 0}, {10, 20, 30}},
      // Tick 20 falls due during the cycle that started at 10: the next starts when it ends.
      {"one tick missed starts at once", 10, {15, 1, 1}, {10, 25, 30, 40}},
      // Ticks 20, 30 and 40 fall due during one cycle: one of them is kept, two are dropped.
      {"further ticks dropped", 10, {35, 1, 1}, {10, 45, 50, 60}},
      {"ending exactly on a tick", 10, {10, 1}, {10, 20, 30}},
      {"overruns in a row", 10, {12, 12, 12}, {10, 22, 34, 46}},
      {"one second period", 1, {0, 3, 0}, {1, 2, 5, 6}},
  };
  for (const auto& c : cases) {
    std::vector<int64_t> durations = c.durations;
    durations.resize(c.starts.size(), 0);
    EXPECT_EQ(simulate(c.period, durations), c.starts) << c.name;
  }
}

TEST(TickerTest, HugePeriodSaturatesInsteadOfWrapping) {
  const auto max_period = Ticker::Duration(std::numeric_limits<Ticker::Duration::rep>::max());
  Ticker ticker(TimePoint(seconds(1000)), max_period);
  EXPECT_EQ(ticker.NextStart(TimePoint(seconds(1001))), TimePoint::max());
  EXPECT_EQ(ticker.NextStart(TimePoint(seconds(1002))), TimePoint::max());

  PollPeriod largest = PollPeriodFor(std::numeric_limits<int64_t>::max() / 1'000'000'000);
  ASSERT_FALSE(largest.warning);
  Ticker large(TimePoint(seconds(1'000'000)), largest.period);
  EXPECT_EQ(large.NextStart(TimePoint(seconds(1'000'001))), TimePoint::max());
}

TEST(PollPeriodTest, FallsBackForUnusableValues) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  static const struct {
    int64_t poll_seconds;
    int64_t period_seconds;
    const char* warning;
  } cases[] = {
      {15, 15, nullptr},
      {1, 1, nullptr},
      {kMax / 1'000'000'000, kMax / 1'000'000'000, nullptr},
      {0, 15, "poll_seconds must be positive; using 15"},
      {-5, 15, "poll_seconds must be positive; using 15"},
      {std::numeric_limits<int64_t>::min(), 15, "poll_seconds must be positive; using 15"},
      {kMax / 1'000'000'000 + 1, 15, "poll_seconds too large; using 15"},
      {kMax, 15, "poll_seconds too large; using 15"},
  };
  for (const auto& c : cases) {
    PollPeriod got = PollPeriodFor(c.poll_seconds);
    EXPECT_EQ(got.period, seconds(c.period_seconds)) << c.poll_seconds;
    EXPECT_EQ(got.warning.value_or(""), c.warning ? c.warning : "") << c.poll_seconds;
  }
}

}  // namespace
}  // namespace velm::driver
