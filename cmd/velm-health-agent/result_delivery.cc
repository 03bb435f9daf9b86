/*
 * Delivers command results through api::Client, either directly or through a state::ResultOutbox
 * that keeps unconfirmed results across cycles and restarts. PostRan saves the result to disk
 * before posting it. PostAnswer keeps a failed answer only in memory until the next Save.
 * Redeliver retries what is kept, and EndCycle saves and logs the cycle's trouble once. Without an
 * outbox every method either posts directly or does nothing.
 */
#include "cmd/velm-health-agent/result_delivery.h"

#include <vector>

#include "internal/platform/log.h"

namespace velm::driver {
namespace {

// The kept form carries the command id, which api::Result does not.
state::KeptResult toKept(std::string_view commandID, const api::Result& result) {
  return {.CommandID = std::string(commandID),
          .Status = result.Status,
          .Output = result.Output,
          .Error = result.Error};
}

api::Result fromKept(const state::KeptResult& kept) {
  return {.Status = kept.Status, .Output = kept.Output, .Error = kept.Error};
}

}  // namespace

ResultDelivery ResultDelivery::WithOutbox(const std::string& path, int64_t nowUnix) {
  auto outbox = std::make_unique<state::ResultOutbox>(path, nowUnix);
  if (outbox->problem()) log::Print("results outbox: " + *outbox->problem() + "; starting empty");
  return ResultDelivery(std::move(outbox));
}

Status ResultDelivery::post(api::Client& client, std::string_view commandID,
                            const api::Result& result, bool* server_trouble) {
  Status posted = client.Result(commandID, result);
  if (!posted && server_trouble != nullptr) {
    const int status = client.LastReply().status;
    *server_trouble = status == 0 || status == 429 || status >= 500;
  }
  return posted;
}

void ResultDelivery::Redeliver(api::Client& client) {
  if (!outbox_) return;
  // A copy: removing while walking the outbox's own list would skip entries.
  const std::vector<state::KeptResult> kept = outbox_->results();
  for (const state::KeptResult& k : kept) {
    bool server_trouble = false;
    // With three kept results, a 400 on the first moves on to the second. A 503 there stops the
    // loop, and the third waits for the next cycle.
    if (post(client, k.CommandID, fromKept(k), &server_trouble)) {
      outbox_->Remove(k.CommandID);
    } else if (server_trouble) {
      break;
    }
  }
}

std::optional<api::Result> ResultDelivery::Kept(std::string_view commandID) const {
  if (!outbox_) return std::nullopt;
  const state::KeptResult* kept = outbox_->Find(commandID);
  if (kept == nullptr) return std::nullopt;
  return fromKept(*kept);
}

Status ResultDelivery::PostRan(api::Client& client, std::string_view commandID,
                               const api::Result& result, int64_t nowUnix) {
  if (!outbox_) return client.Result(commandID, result);
  // Written ahead of the post: a crash during or after it must not lose what the command did.
  outbox_->Keep(toKept(commandID, result), nowUnix);
  Save(nowUnix);
  Status posted = post(client, commandID, result);
  // This removes the result from memory only; the disk copy goes at the next Save.
  if (posted) outbox_->Remove(commandID);
  return posted;
}

Status ResultDelivery::PostAnswer(api::Client& client, std::string_view commandID,
                                  const api::Result& result, int64_t nowUnix) {
  if (!outbox_) return client.Result(commandID, result);
  Status posted = post(client, commandID, result);
  if (posted) {
    outbox_->Remove(commandID);
  } else if (outbox_->Find(commandID) == nullptr) {
    outbox_->Keep(toKept(commandID, result), nowUnix);
  }
  return posted;
}

size_t ResultDelivery::KeptCount() const { return outbox_ ? outbox_->results().size() : 0; }

void ResultDelivery::Save(int64_t nowUnix) {
  if (!outbox_) return;
  // Not logged here, so that a failing disk gives EndCycle one line per cycle.
  if (Status saved = outbox_->Save(nowUnix); !saved) save_error_ = saved.error();
}

void ResultDelivery::EndCycle(int64_t nowUnix) {
  if (!outbox_) return;
  // Cleared first: this save writes everything kept, so only its own failure is worth logging.
  save_error_.reset();
  Save(nowUnix);
  if (size_t dropped = outbox_->TakeDropped(); dropped > 0) {
    log::Print("results outbox: dropped " + std::to_string(dropped) +
               (dropped == 1 ? " result" : " results") + " beyond its bounds");
  }
  if (save_error_) log::Print("results outbox: " + save_error_->message());
  save_error_.reset();
}

}  // namespace velm::driver
