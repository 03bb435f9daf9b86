// The replay store: ids of the commands the agent has handled in the last 30 days, with the time
// each was recorded, kept in a JSON file. A command whose id is in the store is never run again.
// A cycle reads the file once and writes it whenever a command is accepted and once at its end.
// The ids this process accepted
// are also kept in memory (AcceptedIds), so that a store that cannot be written (a full disk)
// does not let a re-sent command run again while the process lives.
//
//   state::AcceptedIds accepted;                         // for the process's lifetime
//   state::ReplayCycle replay(kReplayPath, accepted);    // for one cycle
//   if (replay.Seen(command.ID)) reject(...);
//   (void)replay.RecordAccepted(command.ID, now_unix);   // before the action and after its result
//   replay.NoteRejected(other.ID, now_unix);             // written with the next write
//   (void)replay.Flush(now_unix);                        // at the end of the cycle
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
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
// Sizes are counted as the store writes them: an id of control characters takes six bytes per
// character in the file ("\u0001"), and the file is what fills the disk.
//
// Ids longer than this, escapes included, are answered but not recorded: the ids a server makes
// (UUIDs, prefixed serial numbers) are well under 100 bytes, and one huge id must not fill the
// disk for 30 days.
inline constexpr size_t kMaxRecordedRejectedIdBytes = 256;
// New rejected ids recorded per cycle: far above what an honest server sends in one poll, and
// small enough that one write stays a few hundred KiB.
inline constexpr size_t kMaxRecordedRejectedIdsPerCycle = 1000;
// No new rejected id is recorded while the entries in the store, as written (each line with its
// indentation, quoted id, time and line break), add up to this much or more (about 18,000 UUIDs):
// 30 days of a hostile server cannot grow the file past about 1 MiB plus what accepted commands
// add. A rejected id already present keeps its place; its time is refreshed only by a write that
// happens anyway, so that a server re-sending it every cycle does not make every cycle rewrite
// (and flush) the whole store.
inline constexpr size_t kMaxStoreBytesForRejectedIds = 1 << 20;

// Bounds on the ids of accepted commands kept in memory: far more than a process accepts in
// months, and at most 1 MiB of ids. The oldest are forgotten first.
inline constexpr size_t kMaxRememberedAcceptedIds = 10000;
inline constexpr size_t kMaxRememberedAcceptedIdBytes = 1 << 20;

// The file's record.
struct ReplayStore {
  // "completed": command id -> Unix time it was recorded; absent when the file held null.
  std::optional<std::map<std::string, int64_t>> Completed;
};

// The pieces of a write, for callers that hold the text themselves.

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

// The ids of the commands this process accepted, oldest forgotten first beyond
// kMaxRememberedAcceptedIds ids or kMaxRememberedAcceptedIdBytes bytes (the newest is always
// kept). Lives as long as the process; not copyable.
class AcceptedIds {
 public:
  AcceptedIds() = default;
  AcceptedIds(const AcceptedIds&) = delete;
  AcceptedIds& operator=(const AcceptedIds&) = delete;

  [[nodiscard]] bool Contains(std::string_view id) const { return index_.contains(id); }
  // Remembers `id`; an id already remembered keeps its place.
  void Add(std::string_view id);
  [[nodiscard]] size_t size() const { return order_.size(); }

 private:
  std::deque<std::string> order_;               // oldest first; elements never move
  std::unordered_set<std::string_view> index_;  // views of order_'s elements
  size_t bytes_ = 0;
};

// The store as one cycle uses it: read once when made, then kept in memory for the cycle and
// written whole and flushed by RecordAccepted and Flush. Not copyable.
class ReplayCycle {
 public:
  // Reads the store at `path`; `accepted` (which must outlive this) holds the ids this process
  // accepted in earlier cycles and takes those of this one. A missing file is an empty store. A
  // file that cannot be read makes every write of this cycle fail with the read error (so
  // recorded ids are never discarded); in one that does not decode without error the ids that
  // decoded count as seen, and the first write replaces it with them (an entry whose time did
  // not decode counts as time 0 and is pruned).
  ReplayCycle(std::string path, AcceptedIds& accepted);
  ReplayCycle(const ReplayCycle&) = delete;
  ReplayCycle& operator=(const ReplayCycle&) = delete;

  // Whether `id` is recorded in the store, was accepted by this process, or was handled earlier
  // in this cycle (accepted or rejected, recorded or not).
  [[nodiscard]] bool Seen(std::string_view id) const;

  // Records an accepted command: remembers it in `accepted`, sets its time to `nowUnix` (replacing
  // an earlier time of the same id) and writes the store now, together with every rejected id
  // noted so far, dropping entries more than kReplayRetentionSeconds older than `nowUnix`
  // (exactly that age and future times are kept), ids in byte order. Creates missing directories
  // (0700). Writes `path` + ".tmp" (created 0600), flushes it, renames it over `path` and flushes
  // the directory; a store that cannot be replaced so is rewritten in place by ReplaceFile, with
  // the store's directory as the recovery directory (and read back, here and everywhere, by
  // ReadReplacedFile). Errors: the store's read error when it exists but could not be read
  // ("open PATH: ..."/"read PATH: ...", the file is left alone), "mkdir DIR: ...",
  // "open PATH.tmp: ...", "write PATH.tmp: ...", "sync PATH.tmp: ...", "rename PATH.tmp PATH: ..."
  // (the ".tmp" file then remains), ReplaceFile's errors in place. The ids stay pending for the
  // next write.
  [[nodiscard]] Status RecordAccepted(std::string_view id, int64_t nowUnix);

  // Notes a rejected command handled at `nowUnix`: it counts as seen for the rest of the cycle.
  // A new id is recorded by the next write, within the bounds above; an id already in the store
  // gets the new time, written only if something else is.
  void NoteRejected(std::string_view id, int64_t nowUnix);

  // Writes the store if new rejected ids are pending since the last write; otherwise does
  // nothing.
  [[nodiscard]] Status Flush(int64_t nowUnix);

 private:
  [[nodiscard]] Status write(int64_t nowUnix);

  std::string path_;
  AcceptedIds& accepted_;
  ReplayStore store_;
  std::optional<Error> read_error_;  // the store exists but could not be read
  bool pending_ = false;             // store_ has entries the file lacks
  size_t written_bytes_ = 0;         // the entries of store_ as the file holds them
  size_t rejected_added_ = 0;        // new rejected ids put into store_ this cycle
  std::unordered_set<std::string> handled_;
};

}  // namespace velm::state
