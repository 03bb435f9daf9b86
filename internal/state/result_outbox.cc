/*
 * Holds command results in memory and in a JSON file. The constructor reads and decodes the file,
 * Keep and Remove edit the list and set dirty_, and Save applies the age, count and byte bounds.
 * Save then writes the whole list, but only when dirty_ is set. The vector's order, oldest first,
 * is the order the bounds drop by.
 */
#include "internal/state/result_outbox.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "internal/json/json_reader.h"
#include "internal/json/json_writer.h"
#include "internal/platform/files.h"
#include "internal/state/state_file.h"

namespace velm::state {
namespace {

void writeFields(json::Writer& w, const KeptResult& r) {
  w.BeginObject();
  w.Member("command_id", r.CommandID);
  w.Member("status", r.Status);
  w.Member("output", r.Output);
  w.Member("error", r.Error);
  w.Member("kept_at", r.KeptAt);
  w.EndObject();
}

// What one result counts against kKeptResultBytes: its compact JSON, as escaped on the wire.
size_t weight(const KeptResult& r) {
  json::Writer w(json::Writer::Style::kCompact);
  writeFields(w, r);
  ErrorOr<std::string> text = w.Finish();
  // A result that cannot be encoded weighs SIZE_MAX, so applyBounds never finds room for it and
  // drops it.
  return text ? text->size() : SIZE_MAX;
}

// now - kept > kKeptResultSeconds, without overflow anywhere in the int64 range.
bool tooOld(int64_t now, int64_t kept) {
  int64_t age;
  // On overflow the true difference lies outside int64 and is far beyond a week either way, so its
  // sign decides: INT64_MAX against -1 is too old, and INT64_MIN against 1 is not.
  if (__builtin_sub_overflow(now, kept, &age)) return now > kept;
  return age > kKeptResultSeconds;
}

}  // namespace

ErrorOr<std::string> EncodeResultOutbox(const std::vector<KeptResult>& results) {
  json::Writer w(json::Writer::Style::kIndented);
  w.BeginObject();
  w.Key("results");
  w.BeginArray();
  for (const KeptResult& r : results) writeFields(w, r);
  w.EndArray();
  w.EndObject();
  return w.Finish();
}

ErrorOr<std::vector<KeptResult>> DecodeResultOutbox(std::string_view text) {
  std::vector<KeptResult> results;
  Status decoded = json::Decode(text, [&](json::ObjectReader& r) {
    r.ObjectList<KeptResult>("results", &results, [](json::ObjectReader& e, KeptResult& k) {
      e.Text("command_id", &k.CommandID);
      e.Text("status", &k.Status);
      e.Text("output", &k.Output);
      e.Text("error", &k.Error);
      e.Int("kept_at", &k.KeptAt);
    });
  });
  if (!decoded) return std::unexpected(decoded.error());
  for (size_t i = 0; i < results.size(); ++i) {
    if (results[i].CommandID.empty()) {
      return std::unexpected(Error("results[" + std::to_string(i) + "]: no command id"));
    }
  }
  return results;
}

ResultOutbox::ResultOutbox(std::string path, int64_t nowUnix) : path_(std::move(path)) {
  ErrorOr<std::string> text = ReadStateFile(path_);
  if (!text) {
    // Other read errors are reported but leave dirty_ unset, so the path is not written over until
    // a result is kept.
    if (!HasErrno(text.error(), ENOENT)) problem_ = text.error().message();
    return;
  }
  ErrorOr<std::vector<KeptResult>> results = DecodeResultOutbox(*text);
  if (!results) {
    // Nothing of a damaged file is trusted: a half-decoded result could be posted as an outcome
    // the command never had.
    problem_ = results.error().message();
    // Dirty even though empty, so the first Save overwrites the damaged file.
    dirty_ = true;
    return;
  }
  results_ = std::move(*results);
  applyBounds(nowUnix);
}

const KeptResult* ResultOutbox::Find(std::string_view commandID) const {
  for (const KeptResult& r : results_) {
    if (r.CommandID == commandID) return &r;
  }
  return nullptr;
}

void ResultOutbox::Keep(KeptResult result, int64_t nowUnix) {
  // On replacement the entry keeps its old position, and dirty_ is set even when the result is
  // unchanged.
  result.KeptAt = nowUnix;
  dirty_ = true;
  for (KeptResult& r : results_) {
    if (r.CommandID == result.CommandID) {
      r = std::move(result);
      return;
    }
  }
  results_.push_back(std::move(result));
}

void ResultOutbox::Remove(std::string_view commandID) {
  size_t removed =
      std::erase_if(results_, [&](const KeptResult& r) { return r.CommandID == commandID; });
  if (removed > 0) dirty_ = true;
}

void ResultOutbox::applyBounds(int64_t nowUnix) {
  size_t before = results_.size();
  std::erase_if(results_, [nowUnix](const KeptResult& r) { return tooOld(nowUnix, r.KeptAt); });
  // Newest first, each kept while the count and the bytes allow; what does not fit is dropped.
  std::vector<KeptResult> kept;
  size_t bytes = 0;
  for (auto r = results_.rbegin(); r != results_.rend(); ++r) {
    if (kept.size() == kMaxKeptResults) break;
    size_t w = weight(*r);
    // bytes never exceeds the limit, so the subtraction cannot wrap. continue rather than break
    // lets an older, smaller result fit after a newer one that did not, as the test's oversized
    // "huge" shows.
    if (w > kMaxKeptResultBytes - bytes) continue;
    bytes += w;
    kept.push_back(std::move(*r));
  }
  // The walk was newest first, so reversing restores oldest first.
  std::reverse(kept.begin(), kept.end());
  results_ = std::move(kept);
  if (results_.size() != before) {
    dropped_ += before - results_.size();
    dirty_ = true;
  }
}

Status ResultOutbox::Save(int64_t nowUnix) {
  applyBounds(nowUnix);
  if (!dirty_) return Ok();
  ErrorOr<std::string> encoded = EncodeResultOutbox(results_);
  if (!encoded) return std::unexpected(encoded.error());
  // The replay store's way of writing: a crash leaves the old or the new file, never a mix.
  if (Status written = SaveStateFile(path_, *encoded); !written) return written;
  // Cleared only after a successful write, so on failure the results stay dirty and the next Save
  // tries again.
  dirty_ = false;
  return Ok();
}

size_t ResultOutbox::TakeDropped() { return std::exchange(dropped_, 0); }

}  // namespace velm::state
