#include "cmd/velm-health-agent/ticker.h"

#include <limits>

namespace velm::driver {
namespace {

using Rep = Ticker::Duration::rep;

// a + b for non-negative b, saturating at the largest representable instant.
Ticker::TimePoint addSaturating(Ticker::TimePoint a, Rep b) {
  Rep base = a.time_since_epoch().count();
  if (b > std::numeric_limits<Rep>::max() - base) return Ticker::TimePoint::max();
  return Ticker::TimePoint(Ticker::Duration(base + b));
}

}  // namespace

Ticker::Ticker(TimePoint start, Duration period)
    : start_(start), period_(period), last_delivered_(start) {}

Ticker::TimePoint Ticker::NextStart(TimePoint now) {
  // The first tick strictly after the last one delivered (or after the start). Ticks between it
  // and `now` have been missed; one of them is delivered at once, the others are dropped.
  Rep elapsed = (last_delivered_ - start_).count();
  Rep period = period_.count();
  Rep k = elapsed / period + 1;
  TimePoint due = k > std::numeric_limits<Rep>::max() / period ? TimePoint::max()
                                                               : addSaturating(start_, k * period);
  last_delivered_ = due <= now ? now : due;
  return last_delivered_;
}

PollPeriod PollPeriodFor(int64_t poll_seconds) {
  constexpr auto kFallback = std::chrono::seconds(15);
  if (poll_seconds <= 0) return {kFallback, "poll_seconds must be positive; using 15"};
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (poll_seconds > kMaxSeconds) return {kFallback, "poll_seconds too large; using 15"};
  return {std::chrono::seconds(poll_seconds), std::nullopt};
}

}  // namespace velm::driver
