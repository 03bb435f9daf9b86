#include "internal/state/replay_store.h"

#include <cerrno>

#include "internal/json/json_reader.h"
#include "internal/json/json_writer.h"
#include "internal/platform/files.h"
#include "internal/state/state_file.h"

namespace velm::state {
namespace {

// now - recorded > retention, without overflow for times anywhere in the int64 range.
bool expired(int64_t now, int64_t recorded) {
  int64_t age;
  if (__builtin_sub_overflow(now, recorded, &age)) return now > recorded;
  return age > kReplayRetentionSeconds;
}

// The bytes around a quoted id on its line of the file: indentation, ": ", a time of ten digits,
// a comma and a line break.
constexpr size_t kEntryFramingBytes = 4 + 2 + 10 + 2;

size_t writtenEntryBytes(std::string_view id) { return json::QuotedSize(id) + kEntryFramingBytes; }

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
      w.Member(id, recorded);
    }
    w.EndObject();
  }
  w.EndObject();
  return w.Finish();
}

void AcceptedIds::Add(std::string_view id) {
  if (Contains(id)) return;
  const std::string& added = order_.emplace_back(id);
  index_.insert(added);
  bytes_ += added.size();
  while (order_.size() > 1 &&
         (order_.size() > kMaxRememberedAcceptedIds || bytes_ > kMaxRememberedAcceptedIdBytes)) {
    bytes_ -= order_.front().size();
    index_.erase(order_.front());
    order_.pop_front();
  }
}

ReplayCycle::ReplayCycle(std::string path, AcceptedIds& accepted)
    : path_(std::move(path)), accepted_(accepted) {
  ErrorOr<bool> read = readStore(path_, &store_);
  if (!read) read_error_ = read.error();
  if (!store_.Completed) store_.Completed.emplace();
  for (const auto& entry : *store_.Completed) written_bytes_ += writtenEntryBytes(entry.first);
}

bool ReplayCycle::Seen(std::string_view id) const {
  if (accepted_.Contains(id)) return true;
  const std::string key(id);
  // A damaged store still counts with the ids that decoded: distrusting all of it for one bad
  // entry would let every recorded command run again.
  return handled_.contains(key) || store_.Completed->contains(key);
}

Status ReplayCycle::RecordAccepted(std::string_view id, int64_t nowUnix) {
  // Remembered first: the write below may fail (a full disk), and the process must still refuse
  // the command when the server sends it again.
  accepted_.Add(id);
  handled_.emplace(id);
  auto [entry, added] = store_.Completed->insert_or_assign(std::string(id), nowUnix);
  if (added) written_bytes_ += writtenEntryBytes(id);
  return write(nowUnix);
}

void ReplayCycle::NoteRejected(std::string_view id, int64_t nowUnix) {
  handled_.emplace(id);
  auto& completed = *store_.Completed;
  if (auto entry = completed.find(std::string(id)); entry != completed.end()) {
    // Refreshed in memory only: a write that happens anyway carries the new time.
    entry->second = nowUnix;
    return;
  }
  if (rejected_added_ >= kMaxRecordedRejectedIdsPerCycle ||
      written_bytes_ >= kMaxStoreBytesForRejectedIds) {
    return;
  }
  const size_t quoted = json::QuotedSize(id);
  if (quoted - 2 > kMaxRecordedRejectedIdBytes) return;
  completed.emplace(std::string(id), nowUnix);
  written_bytes_ += quoted + kEntryFramingBytes;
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
  written_bytes_ = 0;
  for (const auto& entry : *store_.Completed) written_bytes_ += writtenEntryBytes(entry.first);
  if (Status written = writeStore(path_, store_); !written) return written;
  pending_ = false;
  return Ok();
}

}  // namespace velm::state
