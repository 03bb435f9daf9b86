// The replay store: ids of the commands the agent has handled in the last 30 days, with the time
// each was recorded, kept only in a JSON file. A command whose id is in the store is never run
// again. A cycle reads the file once and writes it whenever a command is accepted and once at its
// end; the one-shot Seen and MarkCompleted read it afresh on every call.
//
//   state::ReplayCycle replay(kReplayPath);
//   if (replay.Seen(command.ID)) reject(...);
//   (void)replay.RecordAccepted(command.ID, now_unix);   // before the action and after its result
//   replay.NoteRejected(other.ID, now_unix);             // written with the next write
//   (void)replay.Flush(now_unix);                        // at the end of the cycle
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "internal/platform/error.h"

namespace velm::state {

// Entries older than this, relative to the time being recorded, are dropped on the next write.
inline constexpr int64_t kReplayRetentionSeconds = 30 * 24 * 60 * 60;

// Bounds on what rejected commands (the ones a hostile or broken server can send without the
// signing key) may add to the store. Accepted commands are signed by the server and always
// recorded. A rejected id that is not recorded costs nothing but the "replayed command" answer
// if it comes back: it is vetted again and rejected again.
//
// Ids longer than this are answered but not recorded: the ids a server makes (UUIDs, prefixed
// serial numbers) are well under 100 bytes, and one huge id must not fill the disk for 30 days.
inline constexpr size_t kMaxRecordedRejectedIdBytes = 256;
// New rejected ids recorded per cycle: far above what an honest server sends in one poll, and
// small enough that one write stays a few hundred KiB.
inline constexpr size_t kMaxRecordedRejectedIdsPerCycle = 1000;
// No new rejected id is recorded while the ids in the store add up to this much or more (about
// 16,000 UUIDs): 30 days of a hostile server cannot grow the store past about 1 MiB plus what
// accepted commands add. Ids already present are still refreshed.
inline constexpr size_t kMaxStoreBytesForRejectedIds = 1 << 20;

// The file's record.
struct ReplayStore {
  // "completed": command id -> Unix time it was recorded; absent when the file held null.
  std::optional<std::map<std::string, int64_t>> Completed;
};

// Whether `id` is recorded in the store at `path`. Any problem with the file (missing,
// unreadable, not valid JSON, a value of the wrong type anywhere) answers false.
[[nodiscard]] bool Seen(const std::string& path, std::string_view id);

// Records `id` at `nowUnix` (replacing an earlier time of the same id), drops entries more than
// kReplayRetentionSeconds older than `nowUnix` (exactly that age and future times are kept) and
// rewrites the store with ids in byte order. Whatever decoded from a damaged store is kept; an
// entry whose time did not decode counts as time 0. Creates missing directories (0700). Writes
// `path` + ".tmp" (created 0600), flushes it, renames it over `path` and flushes the directory;
// a store that cannot be replaced so is rewritten in place by ReplaceFile, with the store's
// directory as the recovery directory (and read back, here and everywhere, by ReadReplacedFile).
// Errors: a store that exists but cannot be read ("open PATH: ..."/"read PATH: ...", the file is
// left alone), "mkdir DIR: ...", "open PATH.tmp: ...", "write PATH.tmp: ...", "sync PATH.tmp: ...",
// "rename PATH.tmp PATH: ..." (the ".tmp" file then remains), ReplaceFile's errors in place.
[[nodiscard]] Status MarkCompleted(const std::string& path, std::string_view id, int64_t nowUnix);

// The pieces of MarkCompleted, for callers that hold the text themselves.

// Decodes a store file's text into `*store`. Fields that decoded are set even when an error is
// returned (the JSON reader's: a syntax error sets nothing; a time of the wrong type is stored
// as 0 and reported after the rest was decoded).
[[nodiscard]] Status DecodeReplayStore(std::string_view text, ReplayStore* store);

// Sets the time of `id` to `nowUnix` (making the map if absent) and drops every entry whose time
// is more than kReplayRetentionSeconds before `nowUnix`.
void RecordCompleted(ReplayStore& store, std::string_view id, int64_t nowUnix);

// The store's file form: indented JSON with the single key "completed", ids in byte order, no
// trailing line feed.
[[nodiscard]] ErrorOr<std::string> EncodeReplayStore(const ReplayStore& store);

// The store as one cycle uses it: read once when made, then kept in memory for the cycle and
// written whole (flushed, as MarkCompleted writes) by RecordAccepted and Flush. Not copyable.
class ReplayCycle {
 public:
  // Reads the store at `path`. A missing file is an empty store. A file that cannot be read
  // makes every write of this cycle fail with the read error (so recorded ids are never
  // discarded); one that does not decode without error answers Seen false for its ids and is
  // replaced by the first write with whatever decoded (an entry whose time did not decode counts
  // as time 0).
  explicit ReplayCycle(std::string path);
  ReplayCycle(const ReplayCycle&) = delete;
  ReplayCycle& operator=(const ReplayCycle&) = delete;

  // Whether `id` is recorded in the store or was handled earlier in this cycle (accepted or
  // rejected, recorded or not).
  [[nodiscard]] bool Seen(std::string_view id) const;

  // Records an accepted command: sets its time to `nowUnix` and writes the store now, together
  // with every rejected id noted so far, pruning entries older than kReplayRetentionSeconds.
  // Errors as MarkCompleted's; the ids stay pending for the next write.
  [[nodiscard]] Status RecordAccepted(std::string_view id, int64_t nowUnix);

  // Notes a rejected command handled at `nowUnix`: it counts as seen for the rest of the cycle
  // and is recorded by the next write, within the bounds above (an id already in the store is
  // always refreshed).
  void NoteRejected(std::string_view id, int64_t nowUnix);

  // Writes the store if rejected ids are pending since the last write; otherwise does nothing.
  [[nodiscard]] Status Flush(int64_t nowUnix);

 private:
  Status write(int64_t nowUnix);

  std::string path_;
  ReplayStore store_;
  std::optional<Error> read_error_;  // the store exists but could not be read
  bool trusted_ = false;             // store_ holds the file's ids (decoded without error)
  bool pending_ = false;             // store_ has entries the file lacks
  size_t id_bytes_ = 0;              // the ids in store_, added up
  size_t rejected_added_ = 0;        // new rejected ids put into store_ this cycle
  std::unordered_set<std::string> handled_;
};

}  // namespace velm::state
