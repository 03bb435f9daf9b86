#!/usr/bin/env bash
# Fuzzes every decoder of outside input with libFuzzer and AddressSanitizer (+UBSan).
#
#   bash scripts/fuzz.sh [run|replay] [target...]
#
#   run     (default) each target fuzzes for FUZZ_SECONDS seconds (default 60), starting from a
#           copy of its committed corpus and regression inputs; new inputs stay in the build dir.
#   replay  each target reads its committed corpus and regression inputs (and the JSON targets the
#           JSON suite) once and stops: the brief check, the same one the ordinary test runs make
#           with a replay main().
#
# Environment: FUZZ_SECONDS, FUZZ_BUILD (build directory, default build-fuzz), FUZZ_JOBS (build
# jobs, default 2), FUZZ_CXX (a clang++ of version 16 or later; found on PATH otherwise),
# VELM_JSON_SUITE (a directory of outside JSON documents used as extra seeds for the JSON
# targets; default third_party/JSONTestSuite/test_parsing, which replay mode reads as well).
#
# A crash, leak, time-out or broken property is a finding: its input is kept under
# $FUZZ_BUILD/findings/<target>/ and the script exits with status 1. Turn each finding into a
# regression input: copy it to fuzz/regressions/<target>/ so every test run replays it.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
mode="${1:-run}"
case "$mode" in
  run | replay) shift || true ;;
  -h | --help) sed -n '2,20p' "$0"; exit 0 ;;
  *) mode=run ;;
esac
seconds="${FUZZ_SECONDS:-60}"
build="${FUZZ_BUILD:-build-fuzz}"
case "$build" in /*) ;; *) build="$repo/$build" ;; esac
jobs="${FUZZ_JOBS:-2}"
json_suite="${VELM_JSON_SUITE:-$repo/third_party/JSONTestSuite/test_parsing}"

all_targets=(json_record config check_config reply manifest replay_store signed_command verify base64 flags mime_sniff)
json_targets=" json_record config check_config reply manifest replay_store signed_command "
if [ $# -gt 0 ]; then targets=("$@"); else targets=("${all_targets[@]}"); fi

# libstdc++'s <expected> needs __cpp_concepts >= 202002L. Clang announces that value only from
# version 19 on, although clang 16 already implements what the header relies on (conditionally
# trivial special members), so for 16 to 18 the value is raised by hand.
pick_clang() {
  local candidates=("${FUZZ_CXX:-}" clang++-19 clang++-18 clang++-17 clang++-16 clang++)
  local cxx major
  for cxx in "${candidates[@]}"; do
    [ -n "$cxx" ] && command -v "$cxx" >/dev/null 2>&1 || continue
    major="$("$cxx" -dumpversion 2>/dev/null | cut -d. -f1)"
    [[ "$major" =~ ^[0-9]+$ ]] && [ "$major" -ge 16 ] || continue
    echo "$cxx"
    return 0
  done
  return 1
}

if ! cxx="$(pick_clang)"; then
  echo "fuzz: no clang++ of version 16 or later found (scripts/install-deps.sh installs clang-16)" >&2
  exit 2
fi
extra_flags="-fsanitize=fuzzer-no-link"
concepts="$("$cxx" -std=c++2b -dM -E -x c++ /dev/null | awk '$2 == "__cpp_concepts" {print $3}')"
if [ "${concepts%L}" -lt 202002 ]; then
  extra_flags+=" -U__cpp_concepts -D__cpp_concepts=202002L"
fi

echo "fuzz: building with $cxx in $build" >&2
mkdir -p "$build"
build_targets=()
for t in "${targets[@]}"; do build_targets+=("${t}_fuzz"); done
if ! { cmake -S "$repo" -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELM_SANITIZE=ON -DVELM_FUZZ_ENGINE=libfuzzer -DCMAKE_CXX_FLAGS="$extra_flags" &&
  cmake --build "$build" -j "$jobs" --target "${build_targets[@]}"; } >"$build/build.log" 2>&1; then
  tail -n 30 "$build/build.log" >&2
  echo "fuzz: build failed, log in $build/build.log" >&2
  exit 2
fi

# Stack traces need a symbolizer; the one of the compiler's own version reads its debug info best.
major="$("$cxx" -dumpversion | cut -d. -f1)"
symbolizer=""
for s in "/usr/lib/llvm-$major/bin/llvm-symbolizer" "$(command -v "llvm-symbolizer-$major" || true)" \
  "$(command -v llvm-symbolizer || true)"; do
  if [ -n "$s" ] && [ -x "$s" ]; then symbolizer="$s"; break; fi
done
sym_opt=""
[ -n "$symbolizer" ] && sym_opt=":external_symbolizer_path=$symbolizer"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1$sym_opt}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1$sym_opt}"

total_execs=0
total_findings=0
summary=()
for t in "${targets[@]}"; do
  bin="$build/fuzz/${t}_fuzz"
  work="$build/fuzz-work/$t"
  findings="$build/findings/$t"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/tmp" "$findings"
  inputs=("$repo/fuzz/corpus/$t")
  [ -d "$repo/fuzz/regressions/$t" ] && inputs+=("$repo/fuzz/regressions/$t")
  args=(-artifact_prefix="$findings/" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048)
  if [[ "$json_targets" == *" $t "* ]]; then args+=(-dict="$repo/fuzz/dict/json.dict"); fi
  if [ "$t" = flags ]; then args+=(-dict="$repo/fuzz/dict/flags.dict"); fi
  before="$(find "$findings" -type f | wc -l)"

  if [ "$mode" = replay ]; then
    if [[ "$json_targets" == *" $t "* && -d "$json_suite" ]]; then inputs+=("$json_suite"); fi
    files=()
    for d in "${inputs[@]}"; do
      while IFS= read -r f; do files+=("$f"); done < <(find "$d" -maxdepth 1 -type f | sort)
    done
    TMPDIR="$work/tmp" "$bin" "${args[@]}" "${files[@]}" >"$work/log" 2>&1 || true
    execs="$(grep -c '^Executed ' "$work/log" || true)"
    cp "${files[@]}" "$work/corpus/"
  else
    cp -r "${inputs[0]}/." "$work/corpus/"
    seeds=()
    [ -d "$repo/fuzz/regressions/$t" ] && seeds+=("$repo/fuzz/regressions/$t")
    if [[ "$json_targets" == *" $t "* && -d "$json_suite" ]]; then seeds+=("$json_suite"); fi
    TMPDIR="$work/tmp" "$bin" "${args[@]}" -max_total_time="$seconds" \
      "$work/corpus" "${seeds[@]}" >"$work/log" 2>&1 || true
    execs="$(awk '/stat::number_of_executed_units:/ {print $2}' "$work/log" | tail -n 1)"
    execs="${execs:-0}"
  fi

  after="$(find "$findings" -type f | wc -l)"
  found=$((after - before))
  # A broken property or sanitizer report that produced no artifact still counts.
  if [ "$found" -eq 0 ] && grep -qE 'ERROR: (libFuzzer|AddressSanitizer|LeakSanitizer)|runtime error:|fuzz property broken' "$work/log"; then
    found=1
  fi
  total_execs=$((total_execs + execs))
  total_findings=$((total_findings + found))
  corpus_size="$(find "$work/corpus" -type f | wc -l)"
  summary+=("$(printf '%-16s %12s %8s %9s' "$t" "$execs" "$corpus_size" "$found")")
  if [ "$found" -gt 0 ]; then
    echo "fuzz: $t: finding(s), log $work/log, inputs in $findings" >&2
    grep -E 'ERROR:|runtime error:|fuzz property broken|SUMMARY' "$work/log" | head -n 5 >&2 || true
  fi
done

printf '%-16s %12s %8s %9s\n' target executions corpus findings
printf '%s\n' "${summary[@]}"
if [ "$mode" = run ]; then
  echo "total: $total_execs executions, $total_findings findings (${seconds}s per target)"
else
  echo "total: $total_execs inputs replayed, $total_findings findings"
fi
[ "$total_findings" -eq 0 ]
