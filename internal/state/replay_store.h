// The replay store: ids of the commands the agent has handled in the last 30 days, with the time
// each was recorded, kept only in a JSON file that every call reads afresh. A command whose id is
// in the store is never run again.
//
//   if (state::Seen(kReplayPath, command.ID)) reject(...);
//   ...
//   (void)state::MarkCompleted(kReplayPath, command.ID, now_unix);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace velm::state {

// Entries older than this, relative to the time being recorded, are dropped on the next write.
inline constexpr int64_t kReplayRetentionSeconds = 30 * 24 * 60 * 60;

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
// `path` + ".tmp" (created 0600), flushes it, renames it over `path` and flushes the directory.
// Errors: a store that exists but cannot be read ("open PATH: ..."/"read PATH: ...", the file is
// left alone), "mkdir DIR: ...", "open PATH.tmp: ...", "write PATH.tmp: ...", "sync PATH.tmp: ...",
// "rename PATH.tmp PATH: ..." (the ".tmp" file then remains).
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

}  // namespace velm::state
