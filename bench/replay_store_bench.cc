// Cost of the replay work of a cycle that accepts one command (the store read once, the id looked
// up, the id recorded) on stores of 1,000, 10,000 and 100,000 ids, in a temporary directory on
// this machine's disk. "sync" is the shipped ReplayCycle; "nosync" does the same read, decode,
// prune, encode, write and rename without the two flushes, to show what the disk adds; "decode"
// and "encode" isolate the JSON.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "internal/platform/files.h"
#include "internal/state/replay_store.h"

namespace velm::state {
namespace {

constexpr int64_t kNow = 1700000000;

class StoreDir {
 public:
  StoreDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/velm-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
  }
  ~StoreDir() { std::filesystem::remove_all(dir_); }
  StoreDir(const StoreDir&) = delete;
  StoreDir& operator=(const StoreDir&) = delete;
  std::string path() const { return dir_ + "/completed-commands.json"; }

 private:
  std::string dir_;
};

// A store of `ids` entries with server-like ids, all recent enough to survive pruning.
ReplayStore makeStore(int64_t ids) {
  ReplayStore store;
  store.Completed.emplace();
  for (int64_t i = 0; i < ids; ++i) {
    (*store.Completed)["cmd-" + std::to_string(100000000 + i) + "-7f3a9c"] = kNow - i % 86400;
  }
  return store;
}

std::string storeText(int64_t ids) { return *EncodeReplayStore(makeStore(ids)); }

void BM_Sync(benchmark::State& state) {
  StoreDir dir;
  const std::string path = dir.path();
  if (!ReplaceFile(path, storeText(state.range(0)))) std::abort();
  int64_t n = 0;
  for (auto _ : state) {
    const std::string id = "new-" + std::to_string(n++);
    AcceptedIds accepted;
    ReplayCycle cycle(path, accepted);
    benchmark::DoNotOptimize(cycle.Seen(id));
    if (!cycle.RecordAccepted(id, kNow)) state.SkipWithError("RecordAccepted failed");
  }
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(path));
}

void BM_NoSync(benchmark::State& state) {
  StoreDir dir;
  const std::string path = dir.path();
  if (!WriteFile(path, storeText(state.range(0)))) std::abort();
  const std::string temp = path + ".tmp";
  int64_t n = 0;
  for (auto _ : state) {
    const std::string id = "new-" + std::to_string(n++);
    ReplayStore store;
    (void)DecodeReplayStore(*ReadFile(path), &store);
    benchmark::DoNotOptimize(store.Completed->contains(id));
    RecordCompleted(store, id, kNow);
    if (!WriteFile(temp, *EncodeReplayStore(store)) ||
        std::rename(temp.c_str(), path.c_str()) != 0) {
      state.SkipWithError("write failed");
    }
  }
}

void BM_Decode(benchmark::State& state) {
  const std::string text = storeText(state.range(0));
  for (auto _ : state) {
    ReplayStore store;
    benchmark::DoNotOptimize(DecodeReplayStore(text, &store));
  }
}

void BM_Encode(benchmark::State& state) {
  const ReplayStore store = makeStore(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(EncodeReplayStore(store));
}

#define STORE_SIZES Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_Sync)->Name("sync/CycleAcceptingOne")->STORE_SIZES;
BENCHMARK(BM_NoSync)->Name("nosync/CycleAcceptingOne")->STORE_SIZES;
BENCHMARK(BM_Decode)->Name("decode")->STORE_SIZES;
BENCHMARK(BM_Encode)->Name("encode")->STORE_SIZES;

}  // namespace
}  // namespace velm::state

BENCHMARK_MAIN();
