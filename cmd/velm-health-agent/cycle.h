// One cycle of an enrolled agent: heartbeat, poll, then for every command the device, replay,
// expiry and signature checks, the action, the posted outcome and the replay record.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/client.h"
#include "internal/config/config.h"
#include "internal/crypto/signature.h"
#include "internal/executor/env.h"
#include "internal/health/health.h"
#include "internal/platform/error.h"

namespace velm::driver {

// What a cycle needs besides the client and the configuration.
struct CycleContext {
  std::string replay_store_path;
  // Keys besides the configuration's server key whose signatures are accepted (already checked).
  std::vector<std::string> additional_server_keys;
  // The wall clock: expiry checks and replay record times.
  std::function<std::chrono::system_clock::time_point()> wall_now;
  // The snapshot sent as the heartbeat.
  std::function<health::Snapshot()> collect;
  // What the actions take from the world: the system's fixed paths and addresses, the release
  // keys of the configuration (already checked), its lock time-out and reboot warning.
  executor::ExecutorEnv executor{};
};

// One command as a cycle handled it (no output: it may be large and hold anything).
struct HandledCommand {
  std::string id;
  std::string action;
  std::string status;  // "success", "failed", "rejected", "expired"
  std::string error;
  int64_t time = 0;  // whole Unix seconds when its outcome was known
};

// What a cycle did, for the report, the service's status line and the metrics.
struct CycleSummary {
  std::chrono::system_clock::time_point started, ended;
  std::optional<Error> heartbeat_error;  // absent: the heartbeat reached the server
  std::optional<Error> poll_error;       // absent: the poll reached the server and decoded
  std::vector<HandledCommand> commands;
  int64_t failed_result_posts = 0;
  double snapshot_seconds = 0;  // collecting the heartbeat's snapshot
  std::string security_status;  // the snapshot's grade: "healthy", "warning", "critical"
  int64_t security_findings = 0;

  // Both exchanges reached the server.
  bool ReachedServer() const { return !heartbeat_error && !poll_error; }
};

// How an exchange's error is counted: "http" when the server answered with a status outside
// 200-299, "transport" otherwise (no answer, time-out, TLS, an undecodable reply).
[[nodiscard]] std::string_view FailureKind(const Error& error);

// Runs one cycle. Logs "heartbeat: <error>" and goes on, or logs "poll: <error>" and ends the
// cycle; no other line is logged. Each polled command, in order, gets exactly one posted result
// (post failures ignored) and is then recorded in the replay store with the current whole second
// (record failures ignored). A command that passes every check is recorded (the store written)
// just before its action runs, so that a restart in the middle of the action does not run it a
// second time, and again after its result is posted. Rejected commands are written together with
// the next such record or at the end of the cycle, within the bounds of state::ReplayCycle. An id
// handled earlier in the same poll counts as seen. With `config.LogCommands` every handled command
// logs "command ID ACTION: STATUS" (": ERROR" after it when there is one, ID and ERROR quoted) and
// every failed result post "post result of command ID: ERROR".
CycleSummary RunCycle(api::Client& client, const config::Config& config, const CycleContext& context);

// True when the command's expiry has passed at `now`: later than the instant at which second
// `expires_at_unix` begins, to the sub-second. An expiry of 0 (none given) has always passed.
[[nodiscard]] bool Expired(int64_t expires_at_unix, std::chrono::system_clock::time_point now);

// `now` in whole seconds since the Unix epoch, rounded down.
[[nodiscard]] int64_t UnixSeconds(std::chrono::system_clock::time_point now);

}  // namespace velm::driver
