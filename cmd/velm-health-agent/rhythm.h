// The opt-in rhythm of the main loop for fleets: a random delay before the first cycle, a random
// share on every wait, longer waits while the server fails (honouring its Retry-After), and
// heartbeats on their own period. All of it is arithmetic on time points with the randomness
// passed in, so that the tests need neither sleeps nor luck.
//
//   Backoff backoff(period, SystemRandom());
//   Backoff::Step step = backoff.AfterCycle(/*failed=*/true, ParseRetryAfter("30", wall_now));
//   if (step.log) log::Print(*step.log);   // "backoff: next cycle in 21 seconds"
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/platform/error.h"

namespace velm::driver {

using SteadyTime = std::chrono::steady_clock::time_point;
using SteadyDuration = std::chrono::steady_clock::duration;

// 64 uniformly random bits per call.
using RandomSource = std::function<uint64_t()>;

// The operating system's random source. Not for secrets, only for spreading a fleet out.
[[nodiscard]] RandomSource SystemRandom();

// A uniformly random whole number from 0 to `bound`, both included: the draw r of `random` taken
// as the fraction r / 2^64 of the span (so 0 gives 0 and 2^64 - 1 gives `bound`).
[[nodiscard]] uint64_t UniformUpTo(const RandomSource& random, uint64_t bound);

// The largest splay: a fleet needs minutes, and a day is already more than any desktop stays up
// unmanaged without being noticed.
inline constexpr int64_t kMaxSplaySeconds = 24 * 60 * 60;
// Above half the interval two cycles could come almost together.
inline constexpr int64_t kMaxPollJitterPercent = 50;
// No wait of the back-off, Retry-After included, is longer.
inline constexpr std::chrono::seconds kMaxBackoffWait{60 * 60};
// Nor longer than this many poll intervals.
inline constexpr int64_t kMaxBackoffPeriods = 16;

// The ranges of the opt-in settings, checked at start. Errors, each a configuration error:
// "splay_seconds must be from 0 to 86400 (one day), got N" and
// "poll_jitter_percent must be from 0 to 50, got N".
[[nodiscard]] Status CheckRhythmSettings(const config::Config& config);

// The wait before the first cycle: uniformly random from 0 to `splay_seconds` (milliseconds
// apart); 0 for a splay of 0 or less.
[[nodiscard]] SteadyDuration SplayDelay(int64_t splay_seconds, const RandomSource& random);

// What is added to one wait of `period`: uniformly random from -percent to +percent of it
// (milliseconds apart); 0 for a percentage of 0 or less. `percent` at most 50.
[[nodiscard]] SteadyDuration JitterOffset(SteadyDuration period, int64_t percent,
                                          const RandomSource& random);

// The wait a Retry-After value asks for at `now`: delay-seconds (digits only), or an HTTP date
// (IMF-fixdate, the obsolete RFC 850 and asctime forms) minus now, 0 for a date that has passed.
// Anything else (a sign, a fraction, garbage, an impossible date) gives nothing. Huge values give
// a day at most; the caller caps them further.
[[nodiscard]] std::optional<std::chrono::seconds> ParseRetryAfter(
    std::string_view value, std::chrono::system_clock::time_point now);

// The back-off of the main loop. After a cycle in which the server answered nothing with a 2xx,
// the next wait is the poll interval plus a uniformly random part of the doubled ceiling above it
// (full jitter: 1 to 2 intervals after the first such cycle, 1 to 4 after the second, ...), the
// ceiling capped at 16 intervals or an hour, whichever is smaller (never below one interval). A
// Retry-After of a 429 or 503 reply lengthens the wait to its value, floored at the interval and
// capped at an hour. The first cycle with an answer ends the back-off.
class Backoff {
 public:
  Backoff(SteadyDuration period, RandomSource random);

  struct Step {
    // The wait before the next cycle instead of the regular one; none: the regular rhythm.
    std::optional<SteadyDuration> wait;
    // One line when the wait changes: "backoff: next cycle in N seconds", or
    // "backoff: reset to the poll interval of N seconds" when it ends ("1 second" for one).
    std::optional<std::string> log;
  };

  // Called after every cycle: `failed` when neither the heartbeat nor the poll got a 2xx,
  // `retry_after` the longest Retry-After of a 429 or 503 reply in that cycle.
  [[nodiscard]] Step AfterCycle(bool failed, std::optional<std::chrono::seconds> retry_after);

 private:
  SteadyDuration period_;
  SteadyDuration cap_;
  RandomSource random_;
  int failures_ = 0;
  int64_t logged_seconds_ = 0;  // the wait last logged; 0 while not backing off
};

// When heartbeats go out with use_heartbeat_seconds: with the first cycle, then with the first
// cycle at or after `heartbeat_seconds` since the last one. Disabled, or with a period that is not
// positive or shorter than the poll interval: with every cycle.
class HeartbeatSchedule {
 public:
  HeartbeatSchedule(bool enabled, int64_t heartbeat_seconds, SteadyDuration poll_period);

  // Whether the cycle starting at `now` sends the heartbeat; if so, the next is due a period later.
  [[nodiscard]] bool Due(SteadyTime now);

 private:
  bool every_cycle_;
  SteadyDuration period_{};
  std::optional<SteadyTime> next_due_;
};

}  // namespace velm::driver
