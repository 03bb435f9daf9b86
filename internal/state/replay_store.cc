#include "internal/state/replay_store.h"

#include <cerrno>

#include "internal/platform/files.h"
#include "internal/json/json_reader.h"
#include "internal/json/json_writer.h"
#include "internal/state/state_file.h"

namespace velm::state {
namespace {

// now - recorded > retention, without overflow for times anywhere in the int64 range.
bool expired(int64_t now, int64_t recorded) {
  int64_t age;
  if (__builtin_sub_overflow(now, recorded, &age)) return now > recorded;
  return age > kReplayRetentionSeconds;
}

void prune(ReplayStore& store, int64_t nowUnix) {
  std::erase_if(*store.Completed,
                [nowUnix](const auto& entry) { return expired(nowUnix, entry.second); });
}

// Reads the store at `path` into `*store`: true when it decoded without error, false when it is
// missing or damaged (whatever decoded is kept). A store that exists but cannot be read is an
// error: starting empty then would forget every recorded id and let old commands run again.
ErrorOr<bool> readStore(const std::string& path, ReplayStore* store) {
  ErrorOr<std::string> text = ReadStateFile(path);
  if (!text) {
    if (HasErrno(text.error(), ENOENT)) return false;
    return std::unexpected(text.error());
  }
  return DecodeReplayStore(*text, store).has_value();
}

Status writeStore(const std::string& path, const ReplayStore& store) {
  ErrorOr<std::string> encoded = EncodeReplayStore(store);
  if (!encoded) return std::unexpected(encoded.error());
  return SaveStateFile(path, *encoded);
}

}  // namespace

Status DecodeReplayStore(std::string_view text, ReplayStore* store) {
  return json::Decode(text,
                      [store](json::ObjectReader& r) { r.IntMap("completed", &store->Completed); });
}

void RecordCompleted(ReplayStore& store, std::string_view id, int64_t nowUnix) {
  if (!store.Completed) store.Completed.emplace();
  auto& completed = *store.Completed;
  completed[std::string(id)] = nowUnix;
  prune(store, nowUnix);
}

ErrorOr<std::string> EncodeReplayStore(const ReplayStore& store) {
  json::Writer w(json::Writer::Style::kIndented);
  w.BeginObject();
  w.Key("completed");
  if (!store.Completed) {
    w.Null();
  } else {
    w.BeginObject();
    for (const auto& [id, recorded] : *store.Completed) {  // std::map: byte order of the ids
      w.Key(id);
      w.Int(recorded);
    }
    w.EndObject();
  }
  w.EndObject();
  return w.Finish();
}

bool Seen(const std::string& path, std::string_view id) {
  ErrorOr<std::string> text = ReadStateFile(path);
  if (!text) return false;
  ReplayStore store;
  if (!DecodeReplayStore(*text, &store)) return false;
  return store.Completed && store.Completed->contains(std::string(id));
}

Status MarkCompleted(const std::string& path, std::string_view id, int64_t nowUnix) {
  ReplayStore store;
  // A damaged store still contributes whatever decoded; a syntax error contributes nothing.
  if (ErrorOr<bool> read = readStore(path, &store); !read) return std::unexpected(read.error());
  RecordCompleted(store, id, nowUnix);
  return writeStore(path, store);
}

ReplayCycle::ReplayCycle(std::string path) : path_(std::move(path)) {
  ErrorOr<bool> read = readStore(path_, &store_);
  if (!read) {
    read_error_ = read.error();
  } else {
    trusted_ = *read;
  }
  if (!store_.Completed) store_.Completed.emplace();
  for (const auto& entry : *store_.Completed) id_bytes_ += entry.first.size();
}

bool ReplayCycle::Seen(std::string_view id) const {
  if (handled_.contains(std::string(id))) return true;
  return trusted_ && store_.Completed->contains(std::string(id));
}

Status ReplayCycle::RecordAccepted(std::string_view id, int64_t nowUnix) {
  handled_.emplace(id);
  auto [entry, added] = store_.Completed->insert_or_assign(std::string(id), nowUnix);
  if (added) id_bytes_ += id.size();
  return write(nowUnix);
}

void ReplayCycle::NoteRejected(std::string_view id, int64_t nowUnix) {
  handled_.emplace(id);
  auto& completed = *store_.Completed;
  if (auto entry = completed.find(std::string(id)); entry != completed.end()) {
    entry->second = nowUnix;
    pending_ = true;
    return;
  }
  if (id.size() > kMaxRecordedRejectedIdBytes ||
      rejected_added_ >= kMaxRecordedRejectedIdsPerCycle ||
      id_bytes_ >= kMaxStoreBytesForRejectedIds) {
    return;
  }
  completed.emplace(std::string(id), nowUnix);
  id_bytes_ += id.size();
  ++rejected_added_;
  pending_ = true;
}

Status ReplayCycle::Flush(int64_t nowUnix) {
  if (!pending_) return Ok();
  return write(nowUnix);
}

Status ReplayCycle::write(int64_t nowUnix) {
  if (read_error_) return std::unexpected(*read_error_);
  pending_ = true;  // until the file holds store_
  prune(store_, nowUnix);
  id_bytes_ = 0;
  for (const auto& entry : *store_.Completed) id_bytes_ += entry.first.size();
  if (Status written = writeStore(path_, store_); !written) return written;
  pending_ = false;
  trusted_ = true;
  return Ok();
}

}  // namespace velm::state
