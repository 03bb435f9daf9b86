#include "cmd/velm-health-agent/cycle.h"

#include "internal/executor/executor.h"
#include "internal/platform/format.h"
#include "internal/platform/log.h"
#include "internal/state/replay_store.h"

namespace velm::driver {
namespace {

api::Result outcome(std::string status, std::string output, std::string error) {
  api::Result result;
  result.Status = std::move(status);
  result.Output = std::move(output);
  result.Error = std::move(error);
  return result;
}

// The outcome of the four checks, or nothing when the command may run.
std::optional<api::Result> vet(const crypto::SignedCommand& command, const config::Config& config,
                               const CycleContext& context, const state::ReplayCycle& replay) {
  if (command.DeviceID.empty() || command.DeviceID != config.DeviceID) {
    return outcome("rejected", "", "wrong device id");
  }
  if (replay.Seen(command.ID)) {
    return outcome("rejected", "", "replayed command");
  }
  if (Expired(command.ExpiresAtUnix, context.wall_now())) {
    return outcome("expired", "", "command expired");
  }
  if (Status verified = crypto::VerifyWithAnyKey(config.ServerPublicKey,
                                                 context.additional_server_keys, command);
      !verified) {
    return outcome("rejected", "", verified.error().message());
  }
  return std::nullopt;
}

// The opt-in account of a command's outcome in the log.
void logOutcome(const crypto::SignedCommand& command, const api::Result& result) {
  std::string line = "command " + Quote(command.ID) + " " + EscapeControls(command.Action) +
                     ": " + result.Status;
  if (!result.Error.empty()) line += ": " + Quote(result.Error);
  log::Print(line);
}

}  // namespace

std::string_view FailureKind(const Error& error) {
  // The client words every non-2xx answer "api <status text>: <body>".
  return error.message().starts_with("api ") ? "http" : "transport";
}

bool Expired(int64_t expires_at_unix, std::chrono::system_clock::time_point now) {
  if (expires_at_unix == 0) return true;
  // Compared as whole seconds plus a remainder so that no expiry value can overflow the clock.
  auto since_epoch = now.time_since_epoch();
  auto whole = std::chrono::floor<std::chrono::seconds>(since_epoch);
  int64_t seconds = whole.count();
  if (seconds != expires_at_unix) return seconds > expires_at_unix;
  return since_epoch > whole;
}

int64_t UnixSeconds(std::chrono::system_clock::time_point now) {
  return std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
}

CycleSummary RunCycle(api::Client& client, const config::Config& config,
                      const CycleContext& context) {
  CycleSummary summary;
  summary.started = context.wall_now();
  auto finish = [&summary, &context] {
    summary.ended = context.wall_now();
    return std::move(summary);
  };
  auto collect_start = std::chrono::steady_clock::now();
  health::Snapshot snapshot = context.collect();
  summary.snapshot_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - collect_start).count();
  summary.security_status = snapshot.Security.Status;
  summary.security_findings = snapshot.Security.FindingCount;
  if (Status sent = client.Heartbeat(snapshot); !sent) {
    log::Print("heartbeat: " + sent.error().message());
    summary.heartbeat_error = sent.error();
  }
  api::Decoded<std::vector<crypto::SignedCommand>> commands = client.Poll();
  if (commands.error) {
    // Whatever decoded before the error is not trusted: no command of this reply is handled.
    log::Print("poll: " + commands.error->message());
    summary.poll_error = commands.error;
    return finish();
  }
  if (commands.value.empty()) return finish();
  // Read once for the whole poll. A store that cannot be written leaves commands unrecorded; the
  // cycle goes on regardless.
  state::ReplayCycle replay(context.replay_store_path);
  auto now = [&context] { return UnixSeconds(context.wall_now()); };
  auto post = [&](const crypto::SignedCommand& command, const api::Result& result) {
    summary.commands.push_back({.id = command.ID,
                                .action = command.Action,
                                .status = result.Status,
                                .error = result.Error,
                                .time = now()});
    if (config.LogCommands) logOutcome(command, result);
    if (Status posted = client.Result(command.ID, result); !posted) {
      ++summary.failed_result_posts;
      if (config.LogCommands) {
        log::Print("post result of command " + Quote(command.ID) + ": " +
                   posted.error().message());
      }
    }
  };
  for (const crypto::SignedCommand& command : commands.value) {
    std::optional<api::Result> rejected = vet(command, config, context, replay);
    if (rejected) {
      post(command, *rejected);
      // Rejected ids are written together: a poll of thousands costs one write, not thousands.
      replay.NoteRejected(command.ID, now());
      continue;
    }
    // Recorded before the action as well: an action that restarts or kills the agent (the
    // reinstall of its own package does) must not run again when the server re-sends it.
    (void)replay.RecordAccepted(command.ID, now());
    executor::ActionOutcome ran =
        executor::Run(context.executor, command.Action, command.PackageName, command.PackageVersion,
                      config.AllowedPackages, config.DryRun);
    api::Result result = ran.error ? outcome("failed", std::move(ran.output), ran.error->message())
                                   : outcome("success", std::move(ran.output), "");
    post(command, result);
    (void)replay.RecordAccepted(command.ID, now());
  }
  (void)replay.Flush(now());
  return finish();
}

}  // namespace velm::driver
