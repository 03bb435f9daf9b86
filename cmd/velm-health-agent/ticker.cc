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

Ticker::Ticker(TimePoint start, Duration period) : Ticker(start, period, nullptr) {}

Ticker::Ticker(TimePoint start, Duration period, std::function<Duration()> offset)
    : period_(period), offset_(std::move(offset)), last_due_(start) {}

Ticker::TimePoint Ticker::NextStart(TimePoint now) {
  Rep step = period_.count();
  if (offset_) {
    Rep offset = offset_().count();
    step = offset > 0 && step > std::numeric_limits<Rep>::max() - offset
               ? std::numeric_limits<Rep>::max()
               : step + offset;
  }
  TimePoint due = addSaturating(last_due_, step);
  if (due > now) {
    last_due_ = due;
    return due;
  }
  // Ticks have been missed: one of them is delivered at once, the ones after it that have also
  // passed are dropped, and the rhythm goes on from the last of those.
  Rep missed = (now - due).count() / period_.count();
  last_due_ = due + Duration(missed * period_.count());
  return now;
}

Ticker::TimePoint Ticker::Delay(TimePoint now, Duration wait) {
  last_due_ = addSaturating(now, wait.count());
  return last_due_;
}

PollPeriod PollPeriodFor(int64_t poll_seconds) {
  constexpr auto kFallback = std::chrono::seconds(15);
  if (poll_seconds <= 0) return {kFallback, "poll_seconds must be positive; using 15"};
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (poll_seconds > kMaxSeconds) return {kFallback, "poll_seconds too large; using 15"};
  return {std::chrono::seconds(poll_seconds), std::nullopt};
}

}  // namespace velm::driver
