// The JSON reader on large hostile documents of 50 MB, as a server could send them: how long
// decoding takes and how much memory it holds at its peak beyond the text itself ("extra_MB", the
// growth of the peak resident set of the process over one decoding, reset before each through
// /proc/self/clear_refs). The record registers one field, like a poll reply whose keys the
// document does not use.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "internal/json/json_reader.h"

namespace velm::json {
namespace {

constexpr size_t kSize = 50'000'000;

// A field of /proc/self/status in kB.
double statusKb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1));
  }
  return 0;
}

void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string repeated(std::string_view head, std::string_view unit, std::string_view tail) {
  std::string s(head);
  while (s.size() + unit.size() + tail.size() <= kSize) s += unit;
  s += tail;
  return s;
}

void run(benchmark::State& state, const std::string& text) {
  double extra_kb = 0;
  std::string status;
  for (auto _ : state) {
    std::string id;
    resetPeak();
    const double before = statusKb("VmRSS");
    Status st = Decode(text, [&](ObjectReader& r) { r.Text("id", &id); });
    extra_kb = std::max(extra_kb, statusKb("VmHWM") - before);
    status = st ? "ok" : st.error().message().substr(0, 60);
  }
  state.counters["input_MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["extra_MB"] = extra_kb * 1024 / 1e6;
  state.SetLabel(status);
}

void BM_OpenArrays(benchmark::State& state) { run(state, repeated("", "[", "")); }
void BM_OpenObjects(benchmark::State& state) { run(state, repeated("", R"({"a":)", "")); }
void BM_ManyNumbers(benchmark::State& state) { run(state, repeated(R"({"x":[0)", ",0", "]}")); }
void BM_ManyEmptyArrays(benchmark::State& state) {
  run(state, repeated(R"({"x":[[])", ",[]", "]}"));
}
void BM_ManyMembers(benchmark::State& state) {
  run(state, repeated("{", R"("k":1,)", R"("id":"x"})"));
}

BENCHMARK(BM_OpenArrays)->Name("50MB/open_arrays")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenObjects)->Name("50MB/open_objects")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManyNumbers)->Name("50MB/array_of_zeros")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManyEmptyArrays)->Name("50MB/array_of_empty_arrays")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManyMembers)->Name("50MB/object_of_members")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velm::json

BENCHMARK_MAIN();
