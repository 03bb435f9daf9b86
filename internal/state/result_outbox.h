// The outbox of results: outcomes of commands whose post to the server failed, kept in a JSON file
// until a later post gets through, so that a server that missed a result and sends the command
// again learns the real outcome instead of "replayed command". Held in memory for the life of the
// service and written whole, durably, like the replay store.
//
//   state::ResultOutbox outbox(kOutboxPath, now_unix);
//   if (outbox.problem()) log::Print("results outbox: " + *outbox.problem() + "; starting empty");
//   outbox.Keep({.CommandID = id, .Status = "success", .Output = out}, now_unix);
//   (void)outbox.Save(now_unix);   // before the command's id is recorded as handled
//   ... the post succeeded later ...
//   outbox.Remove(id);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

namespace velm::state {

// Bounds, so that a server that never takes a result (or a flood of commands while it fails)
// cannot fill the disk or make every cycle long. Results beyond them are dropped, oldest first:
// the server has most likely given up on those commands already.
//
// More results than a desktop's commands in months; each is posted again every cycle.
inline constexpr size_t kMaxKeptResults = 1000;
// The results added up, each counted as its compact JSON form (what goes over the wire).
inline constexpr size_t kMaxKeptResultBytes = 4 << 20;
// A result older than this is of no use: the command it answers has long expired.
inline constexpr int64_t kKeptResultSeconds = 7 * 24 * 60 * 60;

// One kept result: the command's id, the outcome as it is posted, and when it was kept.
struct KeptResult {
  std::string CommandID{};  // "command_id"
  std::string Status{};     // "status"
  std::string Output{};     // "output"
  std::string Error{};      // "error"
  int64_t KeptAt = 0;       // "kept_at": Unix seconds
};

class ResultOutbox {
 public:
  // Reads the outbox at `path`. A missing file is an empty outbox. A file that cannot be read or
  // does not decode is an empty outbox too (it is replaced by the first save) and problem() says
  // why. Results beyond the bounds at `nowUnix` are dropped and counted.
  ResultOutbox(std::string path, int64_t nowUnix);
  ResultOutbox(const ResultOutbox&) = delete;
  ResultOutbox& operator=(const ResultOutbox&) = delete;

  // Why the file could not be used when the outbox was made ("open PATH: ...", the JSON reader's
  // error, "results[N]: no command id"), if it could not.
  const std::optional<std::string>& problem() const { return problem_; }

  // The kept results, oldest first.
  const std::vector<KeptResult>& results() const { return results_; }
  // The result kept for `commandID`, or nullptr.
  const KeptResult* Find(std::string_view commandID) const;

  // Keeps `result` (KeptAt set to `nowUnix`) after the others; a result already kept for the same
  // id is replaced where it stands. In memory only until Save; the bounds apply then.
  void Keep(KeptResult result, int64_t nowUnix);
  // Forgets the result kept for `commandID`, if any (the server has it).
  void Remove(std::string_view commandID);

  // Drops what is beyond the bounds at `nowUnix`, then writes the file if it differs from what
  // was last written or read: indented JSON, `path` + ".tmp" (created 0600) flushed and renamed
  // over `path`, the directory flushed; missing directories are made (0700). Errors of the
  // directory or the replacement ("mkdir DIR: ...", "open PATH.tmp: ...", "write PATH.tmp: ...",
  // "sync PATH.tmp: ...", "rename PATH.tmp PATH: ..."); the results stay in memory and the next
  // Save tries again.
  [[nodiscard]] Status Save(int64_t nowUnix);

  // How many results the bounds have dropped since the last call.
  [[nodiscard]] size_t TakeDropped();

 private:
  void applyBounds(int64_t nowUnix);

  std::string path_;
  std::vector<KeptResult> results_;
  std::optional<std::string> problem_;
  bool dirty_ = false;  // results_ differs from the file
  size_t dropped_ = 0;
};

// The file's text: {"results": [...]} in the indented form, no trailing line feed.
[[nodiscard]] ErrorOr<std::string> EncodeResultOutbox(const std::vector<KeptResult>& results);

// The results of a file's text, in file order. Errors: the JSON reader's, or
// "results[N]: no command id" for an entry without one.
[[nodiscard]] ErrorOr<std::vector<KeptResult>> DecodeResultOutbox(std::string_view text);

}  // namespace velm::state
