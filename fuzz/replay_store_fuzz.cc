// The replay store's file, which may be damaged: decoded, a command recorded at several clock
// readings (extremes of the int64 range included) and written back. Properties, with ages
// computed in 128 bits:
//  - a refused file leaves the store as it was;
//  - after recording, the id holds the reading, every entry is at most the retention old, and
//    every decoded entry that was not too old is still there with its time;
//  - the written store decodes to the same map.
#include <cstdint>
#include <limits>
#include <map>
#include <string>

#include "fuzz/fuzz_check.h"
#include "internal/state/replay_store.h"

namespace velm::fuzz {
namespace {

constexpr std::string_view kId = "fuzz-command";
constexpr int64_t kNows[] = {0, 1'700'000'000, std::numeric_limits<int64_t>::max(),
                             std::numeric_limits<int64_t>::min()};

bool tooOld(int64_t now, int64_t recorded) {
  return static_cast<__int128>(now) - recorded > state::kReplayRetentionSeconds;
}

void checkRecord(const state::ReplayStore& decoded, int64_t now) {
  state::ReplayStore store = decoded;
  state::RecordCompleted(store, kId, now);
  Check(store.Completed.has_value(), "no map after recording");
  const auto& completed = *store.Completed;
  auto it = completed.find(std::string(kId));
  Check(it != completed.end() && it->second == now, "recorded id missing or at another time");
  for (const auto& [id, recorded] : completed) {
    Check(!tooOld(now, recorded), "entry older than the retention kept: " + id);
  }
  if (decoded.Completed) {
    for (const auto& [id, recorded] : *decoded.Completed) {
      if (id == kId || tooOld(now, recorded)) continue;
      auto kept = completed.find(id);
      Check(kept != completed.end() && kept->second == recorded, "recent entry lost: " + id);
    }
  }

  ErrorOr<std::string> text = state::EncodeReplayStore(store);
  if (!text) Fail("store does not encode: " + text.error().message());
  state::ReplayStore again;
  Status st = state::DecodeReplayStore(*text, &again);
  if (!st) Fail("written store does not decode: " + st.error().message());
  Check(again.Completed == store.Completed, "written store decodes to another map");
}

}  // namespace
}  // namespace velm::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velm;
  using namespace velm::fuzz;
  state::ReplayStore store;
  store.Completed = std::map<std::string, int64_t>{{"\x01unset", 1}};
  const state::ReplayStore fresh = store;
  Status st = state::DecodeReplayStore(AsText(data, size), &store);
  if (!st && !st.error().message().starts_with("json: cannot decode ")) {
    Check(store.Completed == fresh.Completed, "a refused store file changed the store");
    return 0;
  }
  for (int64_t now : kNows) checkRecord(store, now);
  return 0;
}
