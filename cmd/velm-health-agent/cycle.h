// One cycle of an enrolled agent: heartbeat, poll, then for every command the device, replay,
// expiry and signature checks, the action, the posted outcome and the replay record.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cmd/velm-health-agent/result_delivery.h"
#include "internal/api/client.h"
#include "internal/config/config.h"
#include "internal/crypto/signature.h"
#include "internal/executor/env.h"
#include "internal/health/health.h"
#include "internal/platform/error.h"
#include "internal/state/replay_store.h"

namespace velm::driver {

// What a cycle needs besides the client and the configuration.
struct CycleContext {
  std::string replay_store_path;
  // The keys whose signatures are accepted, decoded at start.
  crypto::ServerKeys server_keys;
  // The wall clock: expiry checks and replay record times.
  std::function<std::chrono::system_clock::time_point()> wall_now;
  // The snapshot sent as the heartbeat.
  std::function<health::Snapshot()> collect;
  // What the actions take from the world: the system's fixed paths and addresses, and the release
  // keys of the configuration (already checked).
  executor::ExecutorEnv executor{};
  // Whether this cycle sends the heartbeat (use_heartbeat_seconds skips it in some cycles).
  bool send_heartbeat = true;
  // How results are delivered; null: each posted once, as without retry_results.
  ResultDelivery* results = nullptr;
};

// One command as a cycle handled it (no output: it may be large and hold anything).
struct HandledCommand {
  std::string id{};
  std::string action{};
  std::string status{};  // "success", "failed", "rejected", "expired"
  std::string error{};
  int64_t time = 0;  // whole Unix seconds when its outcome was known
};

// What a cycle did: what the main loop paces itself by, and what the report, the service's status
// line and the metrics show.
struct CycleReport {
  // The heartbeat or the poll got a 2xx reply.
  bool server_answered = false;
  // The Retry-After values of 429 and 503 replies to the heartbeat and the poll.
  std::vector<std::string> retry_after;

  std::chrono::system_clock::time_point started, ended;
  bool heartbeat_sent = false;           // use_heartbeat_seconds skips it in some cycles
  std::optional<Error> heartbeat_error;  // absent: sent and answered 2xx, or not sent
  std::optional<Error> poll_error;       // absent: the poll was answered and decoded
  // How a failed exchange is counted: "http" (an answer outside 200-299), "transport" (no
  // answer: connection, TLS, time-out) or "decode" (a 2xx answer that could not be read).
  std::string heartbeat_failure_kind, poll_failure_kind;
  std::vector<HandledCommand> commands;
  int64_t failed_result_posts = 0;
  size_t outbox_size = 0;       // results kept by the outbox after the cycle (retry_results)
  double snapshot_seconds = 0;  // collecting the heartbeat's snapshot
  std::string security_status;  // the snapshot's grade: "healthy", "warning", "critical"
  int64_t security_findings = 0;

  // Neither the heartbeat nor the poll failed.
  bool ReachedServer() const { return !heartbeat_error && !poll_error; }
};

// Runs one cycle. Logs "heartbeat: <error>" and goes on, or logs "poll: <error>" and ends the
// cycle; no other line is logged but the outbox's (with retry_results) and the replay store's.
// Each polled command, in order, gets exactly one posted result (post failures ignored, or kept by
// the outbox; a command whose id has a kept result is answered with it instead of being vetted
// further) and is then recorded in the replay store with the current whole second. A command that
// passes every check is recorded (the store written) just before its action runs, so that a
// restart in the middle of the action does not run it a second time, and again after its result is
// posted. Rejected commands are written together with the next such record or at the end of the
// cycle, within the bounds of state::ReplayCycle. An id handled earlier in the same poll, or
// accepted by an earlier cycle (`accepted`, kept by the caller for the process's lifetime), counts
// as seen. A record that cannot be written does not stop the cycle; the first such error of the
// cycle is logged as "replay store: <error>". With `config.LogCommands` every handled command logs
// "command ID ACTION: STATUS" (": ERROR" after it when there is one, ID and ERROR quoted) and every
// failed result post "post result of command ID: ERROR".
CycleReport RunCycle(api::Client& client, const config::Config& config, const CycleContext& context,
                     state::AcceptedIds& accepted);

// True when the command's expiry has passed at `now`: later than the instant at which second
// `expires_at_unix` begins, to the sub-second. An expiry of 0 (none given) has always passed.
[[nodiscard]] bool Expired(int64_t expires_at_unix, std::chrono::system_clock::time_point now);

// `now` in whole seconds since the Unix epoch, rounded down.
[[nodiscard]] int64_t UnixSeconds(std::chrono::system_clock::time_point now);

}  // namespace velm::driver
