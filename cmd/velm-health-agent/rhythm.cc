#include "cmd/velm-health-agent/rhythm.h"

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>

#include "internal/platform/text.h"

namespace velm::driver {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int64_t kMaxRetryAfterSeconds = 24 * 60 * 60;

// A uniformly random number of milliseconds from 0 to `bound`.
SteadyDuration randomUpTo(SteadyDuration bound, const RandomSource& random) {
  auto ms = std::chrono::duration_cast<milliseconds>(bound).count();
  if (ms <= 0) return SteadyDuration::zero();
  return milliseconds(static_cast<int64_t>(UniformUpTo(random, static_cast<uint64_t>(ms))));
}

// The whole seconds of `d`, rounded to the nearest, for log lines.
int64_t roundedSeconds(SteadyDuration d) {
  // Not std::chrono::round: it overflows near the largest duration.
  const int64_t whole = std::chrono::floor<seconds>(d).count();
  return d - seconds(whole) >= milliseconds(500) ? whole + 1 : whole;
}

std::string secondsText(int64_t n) { return std::to_string(n) + (n == 1 ? " second" : " seconds"); }

std::optional<seconds> parseDelaySeconds(std::string_view value) {
  if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  // Digits alone: a number too large for 64 bits asks for the longest wait as well.
  const uint64_t n = ParseDecimal(value).value_or(UINT64_MAX);
  return seconds(std::min<uint64_t>(n, kMaxRetryAfterSeconds));
}

std::optional<seconds> parseHttpDate(std::string_view value,
                                     std::chrono::system_clock::time_point now) {
  // The three forms HTTP recipients take; the C locale's English names are what they use.
  static constexpr const char* kForms[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
      "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
      "%a %b %e %H:%M:%S %Y",       // asctime: Sun Nov  6 08:49:37 1994
  };
  const std::string text(value);
  for (const char* form : kForms) {
    struct tm tm {};
    const char* end = ::strptime(text.c_str(), form, &tm);
    if (end == nullptr || *end != '\0') continue;
    const time_t at = ::timegm(&tm);
    if (at == static_cast<time_t>(-1)) continue;
    const int64_t now_seconds = std::chrono::floor<seconds>(now.time_since_epoch()).count();
    const int64_t delta = static_cast<int64_t>(at) - now_seconds;
    return seconds(std::clamp<int64_t>(delta, 0, kMaxRetryAfterSeconds));
  }
  return std::nullopt;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

RandomSource SystemRandom() {
  return [] {
    // random_device reads the kernel's generator; two 32-bit draws make the 64 bits.
    static std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) | device();
  };
}

uint64_t UniformUpTo(const RandomSource& random, uint64_t bound) {
  if (bound == std::numeric_limits<uint64_t>::max()) return random();
  // The random fraction r / 2^64 scaled to the span. Its bias is below span / 2^64, far below
  // anything a fleet could notice for spans of milliseconds in a day.
  const unsigned __int128 span = static_cast<unsigned __int128>(bound) + 1;
  return static_cast<uint64_t>((static_cast<unsigned __int128>(random()) * span) >> 64);
}

Status CheckRhythmSettings(const config::Config& config) {
  if (config.SplaySeconds < 0 || config.SplaySeconds > kMaxSplaySeconds) {
    return std::unexpected(Error("splay_seconds must be from 0 to 86400 (one day), got " +
                                 std::to_string(config.SplaySeconds)));
  }
  if (config.PollJitterPercent < 0 || config.PollJitterPercent > kMaxPollJitterPercent) {
    return std::unexpected(Error("poll_jitter_percent must be from 0 to 50, got " +
                                 std::to_string(config.PollJitterPercent)));
  }
  return Ok();
}

SteadyDuration SplayDelay(int64_t splay_seconds, const RandomSource& random) {
  if (splay_seconds <= 0) return SteadyDuration::zero();
  return randomUpTo(seconds(std::min(splay_seconds, kMaxSplaySeconds)), random);
}

SteadyDuration JitterOffset(SteadyDuration period, int64_t percent, const RandomSource& random) {
  if (percent <= 0) return SteadyDuration::zero();
  // Divided first: a period near the largest duration must not overflow.
  const SteadyDuration reach = period / 100 * std::min(percent, kMaxPollJitterPercent);
  return randomUpTo(2 * reach, random) - std::chrono::duration_cast<milliseconds>(reach);
}

std::optional<seconds> ParseRetryAfter(std::string_view value,
                                       std::chrono::system_clock::time_point now) {
  value = trimmed(value);
  if (auto delay = parseDelaySeconds(value)) return delay;
  return parseHttpDate(value, now);
}

Backoff::Backoff(SteadyDuration period, RandomSource random)
    : period_(period), random_(std::move(random)) {
  // 16 intervals or an hour, whichever is smaller, but never less than one interval: a poll
  // interval of more than an hour is already slower than any back-off.
  SteadyDuration sixteen = period > SteadyDuration::max() / kMaxBackoffPeriods
                               ? SteadyDuration::max()
                               : period * kMaxBackoffPeriods;
  cap_ = std::max<SteadyDuration>(period, std::min<SteadyDuration>(sixteen, kMaxBackoffWait));
}

Backoff::Step Backoff::AfterCycle(bool failed, std::optional<seconds> retry_after) {
  Step step;
  if (!failed) {
    failures_ = 0;
    if (logged_seconds_ != 0) {
      step.log = "backoff: reset to the poll interval of " + secondsText(roundedSeconds(period_));
    }
    logged_seconds_ = 0;
    return step;
  }
  ++failures_;
  SteadyDuration ceiling = period_;
  for (int i = 0; i < failures_ && ceiling < cap_; ++i) {
    ceiling = ceiling > cap_ / 2 ? cap_ : ceiling * 2;
  }
  SteadyDuration wait = period_ + randomUpTo(ceiling - period_, random_);
  if (retry_after) {
    const SteadyDuration ceiling_for_server = std::max<SteadyDuration>(period_, kMaxBackoffWait);
    const SteadyDuration asked = *retry_after > kMaxBackoffWait ? SteadyDuration(kMaxBackoffWait)
                                                                : SteadyDuration(*retry_after);
    wait = std::max(wait, std::clamp<SteadyDuration>(asked, period_, ceiling_for_server));
  }
  step.wait = wait;
  if (int64_t shown = std::max<int64_t>(roundedSeconds(wait), 1); shown != logged_seconds_) {
    step.log = "backoff: next cycle in " + secondsText(shown);
    logged_seconds_ = shown;
  }
  return step;
}

HeartbeatSchedule::HeartbeatSchedule(bool enabled, int64_t heartbeat_seconds,
                                     SteadyDuration poll_period) {
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  every_cycle_ = !enabled || heartbeat_seconds <= 0;
  if (every_cycle_) return;
  period_ = heartbeat_seconds > kMaxSeconds ? SteadyDuration::max() : seconds(heartbeat_seconds);
  every_cycle_ = period_ < poll_period;
}

bool HeartbeatSchedule::Due(SteadyTime now) {
  if (every_cycle_) return true;
  if (next_due_ && now < *next_due_) return false;
  const auto base = now.time_since_epoch().count();
  const auto step = period_.count();
  next_due_ = step > std::numeric_limits<SteadyDuration::rep>::max() - base ? SteadyTime::max()
                                                                            : now + period_;
  return true;
}

}  // namespace velm::driver
