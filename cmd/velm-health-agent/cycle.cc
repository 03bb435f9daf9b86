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

// The outcome of the four checks, or nothing when the command may run. A handled command whose
// result is still kept gets that result again: the server asks because it missed it.
std::optional<api::Result> vet(const crypto::SignedCommand& command, const config::Config& config,
                               const CycleContext& context, const state::ReplayCycle& replay,
                               const ResultDelivery& delivery) {
  if (command.DeviceID.empty() || command.DeviceID != config.DeviceID) {
    return outcome("rejected", "", "wrong device id");
  }
  if (std::optional<api::Result> kept = delivery.Kept(command.ID)) return kept;
  if (replay.Seen(command.ID)) {
    return outcome("rejected", "", "replayed command");
  }
  if (Expired(command.ExpiresAtUnix, context.wall_now())) {
    return outcome("expired", "", "command expired");
  }
  if (Status verified = crypto::VerifyWithAnyKey(context.server_keys, command); !verified) {
    return outcome("rejected", "", verified.error().message());
  }
  return std::nullopt;
}

// Notes what the last exchange tells the main loop's pacing.
void noteReply(const api::ReplyInfo& reply, CycleReport& report) {
  if (reply.status >= 200 && reply.status <= 299) report.server_answered = true;
  if ((reply.status == 429 || reply.status == 503) && reply.retry_after) {
    report.retry_after.push_back(*reply.retry_after);
  }
}

std::string failureKind(const api::ReplyInfo& reply) {
  if (reply.status == 0) return "transport";
  if (reply.status < 200 || reply.status > 299) return "http";
  return "decode";
}

// The opt-in account of a command's outcome in the log.
void logOutcome(const crypto::SignedCommand& command, const api::Result& result) {
  std::string line =
      "command " + Quote(command.ID) + " " + EscapeControls(command.Action) + ": " + result.Status;
  if (!result.Error.empty()) line += ": " + Quote(result.Error);
  log::Print(line);
}

}  // namespace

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

CycleReport RunCycle(api::Client& client, const config::Config& config, const CycleContext& context,
                     state::AcceptedIds& accepted) {
  CycleReport report;
  report.started = context.wall_now();
  ResultDelivery post_once;
  ResultDelivery& delivery = context.results != nullptr ? *context.results : post_once;
  auto now = [&context] { return UnixSeconds(context.wall_now()); };
  auto finish = [&] {
    delivery.EndCycle(now());
    report.outbox_size = delivery.KeptCount();
    report.ended = context.wall_now();
    return std::move(report);
  };
  if (context.send_heartbeat) {
    auto collect_start = std::chrono::steady_clock::now();
    health::Snapshot snapshot = context.collect();
    report.snapshot_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - collect_start).count();
    report.security_status = snapshot.Security.Status;
    report.security_findings = snapshot.Security.FindingCount;
    report.heartbeat_sent = true;
    Status sent = client.Heartbeat(snapshot);
    noteReply(client.LastReply(), report);
    if (!sent) {
      log::Print("heartbeat: " + sent.error().message());
      report.heartbeat_error = sent.error();
      report.heartbeat_failure_kind = failureKind(client.LastReply());
    }
  }
  delivery.Redeliver(client);
  ErrorOr<std::vector<crypto::SignedCommand>> commands = client.Poll();
  noteReply(client.LastReply(), report);
  if (!commands) {
    // A reply that fails to decode anywhere is not trusted: no command of it is handled.
    log::Print("poll: " + commands.error().message());
    report.poll_error = commands.error();
    report.poll_failure_kind = failureKind(client.LastReply());
    return finish();
  }
  if (commands->empty()) return finish();
  // Read once for the whole poll. A store that cannot be written leaves commands unrecorded; the
  // cycle goes on regardless, so that a machine with a full disk can still be managed, and the
  // ids it accepts are remembered in `accepted` instead. One line says so, however many records
  // failed.
  state::ReplayCycle replay(context.replay_store_path, accepted);
  bool record_failure_logged = false;
  auto recorded = [&record_failure_logged](Status st) {
    if (st || record_failure_logged) return;
    log::Print("replay store: " + st.error().message());
    record_failure_logged = true;
  };
  // Notes the outcome (and logs it, with log_commands) before it is posted.
  auto note = [&](const crypto::SignedCommand& command, const api::Result& result) {
    report.commands.push_back({.id = command.ID,
                               .action = command.Action,
                               .status = result.Status,
                               .error = result.Error,
                               .time = now()});
    if (config.LogCommands) logOutcome(command, result);
  };
  auto posted = [&](const crypto::SignedCommand& command, const Status& post) {
    if (post) return;
    ++report.failed_result_posts;
    if (config.LogCommands) {
      log::Print("post result of command " + Quote(command.ID) + ": " + post.error().message());
    }
  };
  for (const crypto::SignedCommand& command : *commands) {
    std::optional<api::Result> rejected = vet(command, config, context, replay, delivery);
    if (rejected) {
      note(command, *rejected);
      posted(command, delivery.PostAnswer(client, command.ID, *rejected, now()));
      // Rejected ids are written together: a poll of thousands costs one write, not thousands.
      replay.NoteRejected(command.ID, now());
      continue;
    }
    // Answers kept so far reach the outbox before the store records their ids with this write.
    delivery.Save(now());
    // Recorded before the action as well: an action that restarts or kills the agent (the
    // reinstall of its own package does) must not run again when the server re-sends it.
    recorded(replay.RecordAccepted(command.ID, now()));
    executor::ActionOutcome ran =
        executor::Run(context.executor, command.Action, command.PackageName, command.PackageVersion,
                      config.AllowedPackages, config.DryRun);
    api::Result result = ran.error ? outcome("failed", std::move(ran.output), ran.error->message())
                                   : outcome("success", std::move(ran.output), "");
    note(command, result);
    posted(command, delivery.PostRan(client, command.ID, result, now()));
    recorded(replay.RecordAccepted(command.ID, now()));
  }
  delivery.Save(now());
  recorded(replay.Flush(now()));
  return finish();
}

}  // namespace velm::driver
