// The rhythm of the main loop as arithmetic on monotonic time points: ticks fall due every period
// after a start instant; a tick that falls due during a cycle starts the next cycle as soon as that
// cycle ends, and further ticks due meanwhile are dropped, not queued.
//
//   Ticker ticker(clock.now(), std::chrono::seconds(15));  // taken when the first cycle ended
//   for (;;) { sleep_until(ticker.NextStart(clock.now())); RunOneCycle(); }
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace velm::driver {

class Ticker {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  // Ticks fall due at start + k * period for k = 1, 2, ...; `period` must be positive. Instants
  // beyond the clock's range saturate at TimePoint::max().
  Ticker(TimePoint start, Duration period);

  // Each tick falls due one period plus `offset()` after the one before (poll jitter), so the
  // phase drifts instead of staying that of the start. `offset` stays within half a period either
  // way; ticks dropped during a long cycle are whole periods, as without it.
  Ticker(TimePoint start, Duration period, std::function<Duration()> offset);

  // Called when a cycle has ended at `now`: the instant at which the next cycle starts, which is
  // `now` itself when a tick fell due since the last one delivered, else the next tick. That tick
  // counts as delivered; the caller sleeps until the returned instant.
  [[nodiscard]] TimePoint NextStart(TimePoint now);

  // The next cycle starts `wait` after `now` instead (back-off); the ticks go on from there.
  // Returns that instant, saturating like the ticks.
  TimePoint Delay(TimePoint now, Duration wait);

 private:
  Duration period_;
  std::function<Duration()> offset_;
  TimePoint last_due_;  // the tick delivered last, or the start
};

// The loop's period for a configured `poll_seconds`. A value that is not positive, or so large
// that the period in nanoseconds does not fit in 64 bits, gives 15 seconds and the log message
// to print once ("poll_seconds must be positive; using 15" / "poll_seconds too large; using 15").
struct PollPeriod {
  std::chrono::nanoseconds period;
  std::optional<std::string> warning;
};
[[nodiscard]] PollPeriod PollPeriodFor(int64_t poll_seconds);

}  // namespace velm::driver
