// Cost of turning a health snapshot into the compact JSON body of a heartbeat, for a snapshot
// with the sizes and texts of a real desktop.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/health/health.h"
#include "internal/json/json_writer.h"
#include "version.h"

namespace velm::health {
namespace {

Snapshot desktopSnapshot() {
  Snapshot s;
  s.Hostname = "desk-0417.corp.example";
  s.OS = "Corvane 2.1 (Lagoon)";
  s.Arch = "amd64";
  s.Kernel = "6.1.0-27-amd64";
  s.UptimeSeconds = 418733;
  s.MemoryTotalMB = 15842;
  s.MemoryUsedMB = 6120;
  s.DiskTotalGB = 465.7568359375;
  s.DiskFreeGB = 212.38471221923828;
  s.CorvaneVersion = "2.1.3";
  s.AgentVersion = VELM_VERSION;
  s.Hardware = {"LENOVO", "ThinkPad T14 Gen 3", "R23ET65W (1.35 )",
                "12th Gen Intel(R) Core(TM) i7-1260P", 16};
  s.Reliability = {1, 12, 0};
  s.Security = {"warning", "enabled", true, true, false, true, true, 1};
  s.CollectedAt = "2026-12-15T04:50:39Z";
  return s;
}

void BM_WriteJson(benchmark::State& state) {
  const Snapshot s = desktopSnapshot();
  size_t bytes = 0;
  for (auto _ : state) {
    json::Writer w(json::Writer::Style::kCompact);
    WriteJson(w, s);
    auto json = w.Finish();
    if (!json) {
      state.SkipWithError("encoding failed");
      break;
    }
    bytes = json->size();
    benchmark::DoNotOptimize(json);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_WriteJson)->Name("snapshot_to_json")->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velm::health

BENCHMARK_MAIN();
