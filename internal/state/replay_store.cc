#include "internal/state/replay_store.h"

#include <cerrno>

#include "internal/platform/files.h"
#include "internal/platform/json_reader.h"
#include "internal/platform/json_writer.h"

namespace velm::state {
namespace {

// now - recorded > retention, without overflow for times anywhere in the int64 range.
bool expired(int64_t now, int64_t recorded) {
  int64_t age;
  if (__builtin_sub_overflow(now, recorded, &age)) return now > recorded;
  return age > kReplayRetentionSeconds;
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
  std::erase_if(completed, [nowUnix](const auto& entry) { return expired(nowUnix, entry.second); });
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
  ErrorOr<std::string> text = ReadFile(path);
  if (!text) return false;
  ReplayStore store;
  if (!DecodeReplayStore(*text, &store)) return false;
  return store.Completed && store.Completed->contains(std::string(id));
}

Status MarkCompleted(const std::string& path, std::string_view id, int64_t nowUnix) {
  ReplayStore store;
  if (ErrorOr<std::string> text = ReadFile(path); text) {
    // A damaged store still contributes whatever decoded; a syntax error contributes nothing.
    (void)DecodeReplayStore(*text, &store);
  } else if (!HasErrno(text.error(), ENOENT)) {
    // Starting empty here would forget every recorded id and let old commands run again.
    return std::unexpected(text.error());
  }
  RecordCompleted(store, id, nowUnix);

  if (Status made = MakeDirs(DirName(path), 0700); !made) return std::unexpected(made.error());
  ErrorOr<std::string> encoded = EncodeReplayStore(store);
  if (!encoded) return std::unexpected(encoded.error());
  ReplaceOptions options;
  options.temp_path = path + ".tmp";
  options.new_file_mode = 0600;
  options.keep_existing_mode = false;
  return ReplaceFile(path, *encoded, options);
}

}  // namespace velm::state
