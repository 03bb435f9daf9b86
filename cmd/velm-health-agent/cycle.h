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

// What the main loop paces itself by.
struct CycleReport {
  // The heartbeat or the poll got a 2xx reply.
  bool server_answered = false;
  // The Retry-After values of 429 and 503 replies to the heartbeat and the poll.
  std::vector<std::string> retry_after;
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
// cycle is logged as "replay store: <error>".
CycleReport RunCycle(api::Client& client, const config::Config& config,
                     const CycleContext& context, state::AcceptedIds& accepted);

// True when the command's expiry has passed at `now`: later than the instant at which second
// `expires_at_unix` begins, to the sub-second. An expiry of 0 (none given) has always passed.
[[nodiscard]] bool Expired(int64_t expires_at_unix, std::chrono::system_clock::time_point now);

// `now` in whole seconds since the Unix epoch, rounded down.
[[nodiscard]] int64_t UnixSeconds(std::chrono::system_clock::time_point now);

}  // namespace velm::driver
