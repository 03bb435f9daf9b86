#include "cmd/velm-health-agent/service.h"

#include <thread>

#include "cmd/velm-health-agent/agent_status.h"
#include "cmd/velm-health-agent/cli.h"
#include "cmd/velm-health-agent/cycle.h"
#include "cmd/velm-health-agent/poll_now.h"
#include "cmd/velm-health-agent/ticker.h"
#include "cmd/velm-health-agent/trust.h"
#include "internal/api/client.h"
#include "internal/config/config.h"
#include "internal/platform/files.h"
#include "internal/platform/log.h"
#include "internal/platform/notify.h"
#include "internal/state/device_key.h"

namespace velm::driver {
namespace {

constexpr std::string_view kNotClaimed = "device enrollment has not been claimed";
constexpr auto kPendingWait = std::chrono::seconds(15);

// A fatal line: logged here, the process then ends with status 1 in the caller.
int fatal(std::string_view message) {
  log::Print(message);
  return 1;
}

// The marker tells other tools that the device is enrolled; it never stops the agent.
void markEnrolled(const std::string& path) {
  if (Status written = WriteFile(path, "enrolled\n", 0644); !written) {
    log::Print("enrollment marker: " + written.error().message());
  }
}

enum class Pass { kDone, kReturn, kFatal };

Pass fatalPass(std::string_view message) {
  log::Print(message);
  return Pass::kFatal;
}

// The enrollment pass of a device that is not enrolled: request an enrollment unless one is
// pending, then ask once for its status. kReturn ends a -once run with status 0; kFatal means the
// fatal line was logged.
Pass enroll(const ServiceOptions& options, config::Config& config, api::Client& client,
            const state::DeviceKey& key) {
  const std::string& path = options.paths.config;
  if (config.EnrollmentID.empty()) {
    ErrorOr<api::EnrollmentResponse> enrollment =
        client.RequestEnrollment(key.PublicKeyB64, options.collect());
    if (!enrollment) return fatalPass(enrollment.error().message());
    config.EnrollmentID = enrollment->EnrollmentID;
    config.EnrollmentCode = enrollment->Code;
    config.EnrollmentExpiry = enrollment->ExpiresAt;
    if (Status saved = config::Save(path, config, options.paths.state_dir); !saved) {
      return fatalPass(saved.error().message());
    }
    log::Print("registration code: " + config.EnrollmentCode + " (expires " +
               config.EnrollmentExpiry + ")");
  }
  ErrorOr<api::ActivationResponse> status =
      client.EnrollmentStatus(config.EnrollmentID, key.PublicKeyB64);
  if (!status) {
    log::Print("enrollment pending: " + status.error().message());
    if (options.once) return Pass::kReturn;
    options.clock.sleep_until(options.clock.steady_now() + kPendingWait);
    return Pass::kDone;
  }
  const api::ActivationResponse& activation = *status;
  if (activation.Status != "claimed") return options.once ? Pass::kReturn : Pass::kDone;
  config.DeviceID = activation.DeviceID;
  config.DeviceSecret = activation.DeviceSecret;
  config.EnrollmentID.clear();
  config.EnrollmentCode.clear();
  config.EnrollmentExpiry.clear();
  if (Status saved = config::Save(path, config, options.paths.state_dir); !saved) {
    return fatalPass(saved.error().message());
  }
  log::Print("activated as " + activation.Organization + " / " + activation.Site + " / " +
             activation.DeviceName);
  return Pass::kDone;
}

// What the service tells the people at the machine after each cycle (and while pending): the
// status file, the service manager's status line, the metrics file. None of it stops the agent.
class Publisher {
 public:
  Publisher(const ServiceOptions& options, const config::Config& config)
      : options_(options),
        config_(config),
        status_(AgentStatus::For(config, std::string(kAgentVersion))) {}

  void Pending() {
    writeStatus();
    (void)NotifyStatus(options_.notify_socket, PendingStatusLine(config_));
  }

  void Cycle(const CycleReport& summary, std::chrono::steady_clock::time_point next_start) {
    auto next_due = options_.clock.wall_now() + (next_start - options_.clock.steady_now());
    status_.Update(summary, next_due, config_.RetryResults);
    writeStatus();
    (void)NotifyStatus(options_.notify_socket, CycleStatusLine(summary, next_due));
    if (config_.MetricsTextfile.empty()) return;
    metrics_.Add(summary, config_.Enrolled(), config_.RetryResults);
    Status written = PublishFile(config_.MetricsTextfile, metrics_.Text(), 0644);
    std::string error = written ? "" : written.error().message();
    // One line when the trouble starts or changes, not one every cycle for as long as it lasts.
    if (!error.empty() && error != last_metrics_error_) log::Print("metrics_textfile: " + error);
    last_metrics_error_ = error;
  }

 private:
  void writeStatus() {
    if (options_.run_dir.empty()) return;
    (void)PublishFile(JoinPath(options_.run_dir, std::string(kStatusFileName)),
                      EncodeStatusFile(status_), 0640);
  }

  const ServiceOptions& options_;
  const config::Config& config_;
  AgentStatus status_;
  Metrics metrics_;
  std::string last_metrics_error_;
};

// The longest wait the server asked for with a Retry-After in the cycle; unusable values are
// ignored.
std::optional<std::chrono::seconds> longestRetryAfter(const CycleReport& report,
                                                      std::chrono::system_clock::time_point now) {
  std::optional<std::chrono::seconds> longest;
  for (const std::string& value : report.retry_after) {
    std::optional<std::chrono::seconds> asked = ParseRetryAfter(value, now);
    if (asked && (!longest || *asked > *longest)) longest = asked;
  }
  return longest;
}

}  // namespace

ServiceClock RealClock() {
  return {
      .wall_now = [] { return std::chrono::system_clock::now(); },
      .steady_now = [] { return std::chrono::steady_clock::now(); },
      .sleep_until =
          [](std::chrono::steady_clock::time_point t) { std::this_thread::sleep_until(t); },
      .wait_until = PollNowSignal::WaitUntil,
  };
}

int RunService(const ServiceOptions& options) {
  ErrorOr<config::Config> loaded = config::Load(options.paths.config, options.paths.state_dir);
  if (!loaded) return fatal(loaded.error().message());
  config::Config& config = *loaded;
  if (!options.run_dir.empty() && !options.once) {
    (void)MakeDirs(options.run_dir, 0755);
    (void)WritePidFile(options.run_dir);
  }

  ErrorOr<state::DeviceKey> key = state::LoadOrCreate(options.paths.device_key);
  if (!key) return fatal(key.error().message());

  if (Status rhythm = CheckRhythmSettings(config); !rhythm) return fatal(rhythm.error().message());

  ErrorOr<std::vector<std::string>> pins = CheckedTLSPins(config);
  if (!pins) return fatal(pins.error().message());
  crypto::ServerKeys server_keys = TrustedServerKeys(config);
  ErrorOr<std::vector<std::string>> release_keys = UsableReleaseKeys(config);
  if (!release_keys) return fatal(release_keys.error().message());

  // Enrollment traffic carries no device credentials: they are set only once enrolled.
  HttpClientOptions http = options.http;
  http.pinned_public_keys = std::move(*pins);
  api::Client client = api::New(config.APIURL, "", "", std::move(http));

  if (!config.Enrolled()) {
    Pass pass = enroll(options, config, client, *key);
    if (pass != Pass::kFatal && !config.Enrolled() && !config.EnrollmentID.empty()) {
      // The journal shows the code once, at the start that got it; the service manager's
      // status shows it for as long as the device waits.
      Publisher(options, config).Pending();
    }
    switch (pass) {
      case Pass::kDone:
        break;
      case Pass::kReturn:
        return 0;
      case Pass::kFatal:
        return 1;
    }
    if (!config.Enrolled()) return fatal(kNotClaimed);
  }

  markEnrolled(options.paths.marker);
  client.SetCredentials(config.DeviceID, config.DeviceSecret);

  ResultDelivery delivery;
  if (config.RetryResults) {
    delivery =
        ResultDelivery::WithOutbox(options.paths.outbox, UnixSeconds(options.clock.wall_now()));
  }
  CycleContext context{
      .replay_store_path = options.paths.replay_store,
      .server_keys = std::move(server_keys),
      .wall_now = options.clock.wall_now,
      .collect = options.collect,
      .results = config.RetryResults ? &delivery : nullptr,
  };
  context.executor.release_public_keys = std::move(*release_keys);
  // The ids accepted while the process lives: refused when re-sent, even if the replay store
  // could not record them.
  state::AcceptedIds accepted;
  context.executor.apt_lock_timeout_seconds = config.AptLockTimeoutSeconds;
  context.executor.reboot_warning_minutes = config.RebootWarningMinutes;
  Publisher publisher(options, config);
  PollPeriod period = PollPeriodFor(config.PollSeconds);
  HeartbeatSchedule heartbeats(config.UseHeartbeatSeconds, config.HeartbeatSeconds, period.period);
  // A fleet restarted together spreads out here, before its first request.
  if (config.SplaySeconds > 0) {
    SteadyDuration splay = SplayDelay(config.SplaySeconds, options.random);
    log::Print(
        "splay: first cycle in " +
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(splay).count()) +
        " ms");
    options.clock.sleep_until(options.clock.steady_now() + splay);
  }
  context.send_heartbeat = heartbeats.Due(options.clock.steady_now());
  CycleReport report = RunCycle(client, config, context, accepted);
  if (options.once) {
    publisher.Cycle(report, options.clock.steady_now());
    return 0;
  }

  if (period.warning) log::Print(*period.warning);
  std::function<SteadyDuration()> jitter;
  if (config.PollJitterPercent > 0) {
    jitter = [&] { return JitterOffset(period.period, config.PollJitterPercent, options.random); };
  }
  Ticker ticker(options.clock.steady_now(), period.period, std::move(jitter));
  Backoff backoff(period.period, options.random);
  auto wait = [&options](SteadyTime until) {
    if (options.clock.wait_until) return options.clock.wait_until(until);
    options.clock.sleep_until(until);
    return false;
  };
  SteadyTime next{};
  bool woken = false;
  for (;;) {
    SteadyTime now = options.clock.steady_now();
    // A cycle asked for by poll-now leaves the planned start in place: the rhythm (and a back-off)
    // goes on as if it had not happened, and a start that fell due during it follows at once.
    if (!woken || next <= now) {
      next = ticker.NextStart(now);
      if (config.Backoff) {
        Backoff::Step step = backoff.AfterCycle(
            !report.server_answered, longestRetryAfter(report, options.clock.wall_now()));
        if (step.log) log::Print(*step.log);
        if (step.wait) next = ticker.Delay(now, *step.wait);
      }
    }
    publisher.Cycle(report, next);
    woken = wait(next);
    context.send_heartbeat = heartbeats.Due(options.clock.steady_now());
    report = RunCycle(client, config, context, accepted);
  }
}

}  // namespace velm::driver
