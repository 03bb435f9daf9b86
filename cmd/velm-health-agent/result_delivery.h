// How a cycle delivers command results: each posted once and forgotten, or, with retry_results,
// through the outbox of results, which keeps every result whose post failed and posts it again in
// later cycles (and instead of "replayed command" when the server sends the command again).
//
//   ResultDelivery delivery = ResultDelivery::WithOutbox(kOutboxPath, now_unix);  // or {}
//   delivery.Redeliver(client);          // after the heartbeat
//   delivery.PostRan(client, id, result, now_unix);
//   delivery.EndCycle(now_unix);
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/api/client.h"
#include "internal/state/result_outbox.h"

namespace velm::driver {

class ResultDelivery {
 public:
  // Every result posted once, failures ignored, nothing kept.
  ResultDelivery() = default;

  // Results kept in the outbox at `path`, read now. An outbox that cannot be used is logged once,
  // "results outbox: <reason>; starting empty", and started empty.
  [[nodiscard]] static ResultDelivery WithOutbox(const std::string& path, int64_t nowUnix);

  // Posts the kept results, oldest first, removing each that gets through. Stops at the first
  // failure that speaks of the server rather than of the result (no reply, 429, 5xx); the rest
  // wait for the next cycle.
  void Redeliver(api::Client& client);

  // The result kept for `commandID`, as it is posted; nothing without an outbox.
  [[nodiscard]] std::optional<api::Result> Kept(std::string_view commandID) const;

  // Posts the result of a command that ran. With the outbox the result is written to it first, so
  // that no crash from here on can lose it, and removed once the post got through. Returns the
  // post's error, if any (kept or not).
  [[nodiscard]] Status PostRan(api::Client& client, std::string_view commandID,
                               const api::Result& result, int64_t nowUnix);

  // Posts the answer to a command that did not run (rejected, expired, or a kept result). With
  // the outbox a failed post is kept, and written by the next Save; a post that got through
  // removes what was kept for the id. Returns the post's error, if any.
  [[nodiscard]] Status PostAnswer(api::Client& client, std::string_view commandID,
                                  const api::Result& result, int64_t nowUnix);

  // How many results are kept (0 without the outbox).
  [[nodiscard]] size_t KeptCount() const;
  // Writes what is kept. Called before the replay store records the ids of answered commands: a
  // crash then leaves either an unrecorded command (answered afresh when sent again) or its kept
  // result.
  void Save(int64_t nowUnix);

  // Saves, then logs once for the cycle what went wrong: "results outbox: dropped N results beyond
  // its bounds" and "results outbox: <write error>" (the results stay kept in memory).
  void EndCycle(int64_t nowUnix);

 private:
  explicit ResultDelivery(std::unique_ptr<state::ResultOutbox> outbox)
      : outbox_(std::move(outbox)) {}
  // Posts and tells whether it got through; on a failure also whether the server is in trouble.
  [[nodiscard]] Status post(api::Client& client, std::string_view commandID,
                            const api::Result& result, bool* server_trouble = nullptr);

  std::unique_ptr<state::ResultOutbox> outbox_;
  std::optional<Error> save_error_;  // of this cycle's last failed save
};

}  // namespace velm::driver
