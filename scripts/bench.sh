#!/usr/bin/env bash
# make bench: the agent's speed and footprint, measured on this machine in one run, printed as one
# Markdown table (what, figure, goal, method). Usage: bash scripts/bench.sh <build dir>
#
# Measured:
#   - start and exit of `version` and `status`, side by side with a minimal C++ program that prints
#     one line (bench/hello.cc), runs interleaved so that a busy moment hits all three alike;
#   - `health`: wall time against the same child programs started alone, the agent's own CPU time
#     (children excluded) and the children's;
#   - the service against the development server on 127.0.0.1 with poll_seconds 1: RssAnon and
#     VmRSS of /proc/PID/status between cycles, its own CPU time per cycle; over plain HTTP, and
#     over HTTPS (keep-alive, and a server that closes every connection) with a throw-away CA as
#     the only trusted root or beside the system's whole bundle; optionally RssAnon growth over
#     many cycles; one 1 MiB wallpaper download over HTTPS;
#   - the service behind Debian's nginx (HTTP/2, the system's roots), see scripts/bench-nginx.sh;
#   - one cycle (`-once`) against a poll of 10,000 commands that all fail the device check, with
#     a replay store of 10,000 ids (bench/hostile_poll.cc): the agent's own CPU time;
#   - one cycle (`-once`) against each of the costliest poll replies we know within the 8 MiB
#     reply limit, gzipped (bench/reply_memory.cc): the agent's peak memory and own CPU time;
#   - Google Benchmark programs: the replay store of a cycle accepting one command at 1,000 /
#     10,000 / 100,000 ids, Verify per command, the snapshot's JSON encoding.
#
# The child programs of health (systemctl, journalctl, coredumpctl) are stand-ins on PATH that exit
# at once, so that the agent's own share is separable and does not depend on this machine's
# journal. The service runs as root in a private mount namespace with temporary file systems over
# /etc/velm-corvane and /var/lib/velm-corvane; without root the service rows are skipped.
#
# Knobs (environment): BENCH_STARTUP_RUNS (300), BENCH_HEALTH_RUNS (40), BENCH_CYCLES (30),
# BENCH_GROWTH_CYCLES (0: the growth row is skipped; 900 takes about 16 minutes); for the rows
# behind nginx, BENCH_NGINX_CYCLES and BENCH_NGINX_ROUNDS (see scripts/bench-nginx.sh).
set -euo pipefail

if [[ "${1:-}" != "--inside-namespace" ]]; then
  build="$(cd "${1:-build}" 2>/dev/null && pwd)" || {
    echo "bench: no build directory ${1:-build}" >&2
    exit 1
  }
  for bin in cmd/velm-health-agent/velm-health-agent tools/dev-server/velm-dev-server \
    bench/velm_hello bench/velm_spawn_timer bench/velm_verify_bench bench/velm_hostile_poll \
    bench/velm_snapshot_json_bench bench/velm_https_download_bench bench/velm_replay_store_bench \
    bench/velm_reply_memory; do
    [[ -x "$build/$bin" ]] || { echo "bench: $build/$bin is missing; run make build" >&2; exit 1; }
  done
  script="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")"
  if [[ "$(id -u)" -eq 0 ]] && unshare --mount --propagation private true 2>/dev/null; then
    exec unshare --mount --propagation private -- bash "$script" --inside-namespace "$build" yes
  fi
  echo "bench: not root (or no mount namespaces): the service rows are skipped" >&2
  exec bash "$script" --inside-namespace "$build" no
fi

build="$2"
namespaced="$3"
agent="$build/cmd/velm-health-agent/velm-health-agent"
server_bin="$build/tools/dev-server/velm-dev-server"
timer="$build/bench/velm_spawn_timer"
startup_runs="${BENCH_STARTUP_RUNS:-300}"
health_runs="${BENCH_HEALTH_RUNS:-40}"
cycles="${BENCH_CYCLES:-30}"
growth_cycles="${BENCH_GROWTH_CYCLES:-0}"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/velm-bench.XXXXXX")"
server_pid=""
agent_pid=""

# shellcheck source=lib/private-dir.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/private-dir.sh"
# shellcheck source=lib/bench-service.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/bench-service.sh"

cleanup() {
  for pid in "$agent_pid" "$server_pid"; do
    if [[ -n "$pid" ]]; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  if [[ "$namespaced" == yes ]]; then
    umount /etc/ssl/certs/ca-certificates.crt 2>/dev/null || true
    release_private_dirs /var/lib/velm-corvane /etc/velm-corvane /var/lib /etc
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

note() { printf 'bench: %s\n' "$*" >&2; }
# Table rows, printed at the end: what | figure | goal | method.
rows=()
row() { rows+=("| $1 | $2 | $3 | $4 |"); }
# verdict FIGURE LIMIT: "met" when FIGURE < LIMIT, else "MISSED".
verdict() { awk -v f="$1" -v l="$2" 'BEGIN { print (f < l) ? "met" : "MISSED" }'; }
calc() { awk "BEGIN { printf \"%.2f\", $* }"; }

# ---------------------------------------------------------------------------------------------
# Stand-in programs: bin/ exits at once; bin-log/ also appends its path to calls.log, so that the
# programs health starts can be listed and the service's cycles counted.
make_stand_ins "$scratch/bin"
make_stand_ins "$scratch/bin-log" "$scratch/calls.log"

if [[ "$namespaced" == yes ]]; then
  private_dir /etc/velm-corvane 0755
  private_dir /var/lib/velm-corvane 0700
fi

# ---------------------------------------------------------------------------------------------
# Start and exit: version and status against the minimal program, interleaved.
note "start-up: $startup_runs interleaved runs each of the minimal program, version, status"
cat >"$scratch/status.json" <<'EOF'
{
  "api_url": "http://127.0.0.1:9",
  "device_id": "dev-2b9e41c7",
  "device_secret": "s3cr3t"
}
EOF
chmod 600 "$scratch/status.json"
"$agent" -config "$scratch/status.json" status >/dev/null || {
  note "status fails with the bench configuration"
  exit 1
}
PATH="$scratch/bin:/usr/bin:/bin" "$timer" --runs "$startup_runs" --warmup 20 \
  hello "$build/bench/velm_hello" :: \
  version "$agent" version :: \
  status "$agent" -config "$scratch/status.json" status >"$scratch/startup.tsv"
field() {  # field FILE LABEL COLUMN-NAME
  awk -F'\t' -v label="$2" -v col="$3" '
    NR == 1 { for (i = 1; i <= NF; i++) idx[$i] = i; next }
    $1 == label { print $idx[col] }' "$1"
}
hello_ms="$(field "$scratch/startup.tsv" hello wall_median)"
row "start+exit: minimal C++ program printing one line (yardstick)" \
  "$hello_ms ms (own CPU $(field "$scratch/startup.tsv" hello own_cpu_median) ms)" "—" \
  "median wall of $startup_runs runs, spawn to exit, interleaved with the two rows below"
for cmd in version status; do
  ms="$(field "$scratch/startup.tsv" "$cmd" wall_median)"
  failures="$(field "$scratch/startup.tsv" "$cmd" failures)"
  diff="$(awk -v a="$ms" -v b="$hello_ms" 'BEGIN { printf "%+.2f", a - b }')"
  figure="$ms ms ($diff ms; own CPU $(field "$scratch/startup.tsv" "$cmd" own_cpu_median) ms)"
  [[ "$failures" == 0 ]] || figure="$figure, $failures runs FAILED"
  row "start+exit: \`$cmd\`" "$figure" "≤ yardstick + 3 ms: $(verdict "$diff" 3.0001)" \
    "median wall of $startup_runs runs, same run as the yardstick"
done
libs="$(ldd "$agent" | grep -c '=>' || true)"
row "shared libraries the agent binary loads at start" "$libs" "—" "ldd"

# ---------------------------------------------------------------------------------------------
# health: its wall time against the same child programs started alone; its own CPU.
note "health: $health_runs runs, and the same child programs started alone"
: >"$scratch/calls.log"
PATH="$scratch/bin-log:/usr/bin:/bin" "$agent" health >/dev/null
if [[ ! -s "$scratch/calls.log" ]]; then
  note "health started none of the stand-in programs; cannot separate its children"
  exit 1
fi
sed "s#^$scratch/bin-log/#$scratch/bin/#" "$scratch/calls.log" >"$scratch/health-children.txt"
children="$(wc -l <"$scratch/health-children.txt")"
children_names="$(xargs -n1 basename <"$scratch/health-children.txt" | sort | uniq -c |
  awk '{ printf "%s%s×%s", sep, $2, $1; sep = ", " }')"
PATH="$scratch/bin:/usr/bin:/bin" "$timer" --runs "$health_runs" --warmup 3 \
  health "$agent" health :: \
  children --sequence "$scratch/health-children.txt" :: \
  hello "$build/bench/velm_hello" >"$scratch/health.tsv"
health_wall="$(field "$scratch/health.tsv" health wall_median)"
alone_wall="$(field "$scratch/health.tsv" children wall_median)"
health_own="$(field "$scratch/health.tsv" health own_cpu_median)"
health_children="$(field "$scratch/health.tsv" health children_cpu_median)"
hello_own="$(field "$scratch/health.tsv" hello own_cpu_median)"
row "\`health\` wall time vs its $children child programs alone" \
  "$health_wall ms vs $alone_wall ms (agent's share $(calc "$health_wall - $alone_wall") ms)" "—" \
  "median wall of $health_runs interleaved runs; children ($children_names) are stand-ins that exit at once, started in turn by the timer"
row "\`health\` own CPU time (children excluded)" \
  "$health_own ms (children: $health_children ms; the yardstick's own CPU in the same run: $hello_own ms)" \
  "< 5 ms: $(verdict "$health_own" 5)" \
  "median of $health_runs runs: /proc/PID/schedstat of the exited agent; children = wait4 rusage − own"

# ---------------------------------------------------------------------------------------------
# The service against the development server: over plain HTTP, and over HTTPS with a throw-away CA
# that the trust bundle of this mount namespace holds (alone, or beside the system's whole bundle),
# with keep-alive and with a server that closes the connection after every reply.

# A throw-away CA and a certificate for 127.0.0.1 and localhost, and the two bundles.
make_tls() {
  local d="$scratch/tls"
  make_test_tls "$d" "velm bench CA" || return 1
  cat /etc/ssl/certs/ca-certificates.crt "$d/ca.pem" >"$d/system+test.crt"
  system_roots="$(grep -c 'BEGIN CERTIFICATE' /etc/ssl/certs/ca-certificates.crt)"
}
bundle_mounted=no
# trust BUNDLE: the file seen as /etc/ssl/certs/ca-certificates.crt from now on (none: the real one).
trust() {
  if [[ "$bundle_mounted" == yes ]]; then umount /etc/ssl/certs/ca-certificates.crt; fi
  bundle_mounted=no
  case "$1" in
    system) mount --bind "$scratch/tls/system+test.crt" /etc/ssl/certs/ca-certificates.crt ;;
    one) mount --bind "$scratch/tls/ca.pem" /etc/ssl/certs/ca-certificates.crt ;;
    none) return 0 ;;
  esac
  bundle_mounted=yes
}
stop_service() {
  for pid in "$agent_pid" "$server_pid"; do
    if [[ -n "$pid" ]]; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  agent_pid="" server_pid=""
}

# service_run SCHEME KEEP-ALIVE(yes|no) TRUST(none|one|system) CYCLES: runs the enrolled service
# against a fresh development server and sets r_* (r_error when it could not be measured).
service_run() {
  local scheme="$1" keep="$2" bundle="$3" n="$4" server_args=()
  r_error="" r_warning="" r_cpu="" r_cross="" r_max_anon=0 r_max_rss=0 r_first_anon="" r_last_anon=""
  r_settled_anon=""
  r_threads=1
  stop_service
  trust "$bundle"
  rm -rf "${scratch:?}/dev-server" /etc/velm-corvane/* /var/lib/velm-corvane/*
  : >"$scratch/agent.log"
  [[ "$scheme" == https ]] &&
    server_args+=(--tls-cert "$scratch/tls/server.pem" --tls-key "$scratch/tls/server.key")
  [[ "$keep" == no ]] && server_args+=(--no-keep-alive)
  start_dev_server "$server_bin" "${server_args[@]}"
  if [[ -z "$(server_fact api_url)" ]]; then
    r_error="not measured: the development server did not start"
    return
  fi
  # Enrollment (claimed at once by the server) and one cycle; then the service proper.
  if ! start_service "$agent" "$(server_fact api_url)" "$(server_fact public_key)" "$scratch/bin-log" \
    "$scratch/agent"; then
    r_error="not measured: \`velm-health-agent -once\` failed: $start_error"
    return
  fi

  calls() { wc -l <"$scratch/calls.log"; }
  status_kib() { awk -v key="$1:" '$1 == key { print $2 }' "/proc/$agent_pid/status"; }
  stat_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$agent_pid/stat"; }
  local seen anon rss threads ns0="" ns1="" t0="" t1=""
  seen="$(calls)"
  # Let the first service cycle pass: its start-up is not a cycle.
  wait_cycle "$agent_pid" "$scratch/calls.log" "$seen" || true
  for i in $(seq 0 "$n"); do
    seen="$(calls)"
    if [[ "$i" -gt 0 ]] && ! wait_cycle "$agent_pid" "$scratch/calls.log" "$seen"; then
      r_error="not measured: the agent stopped cycling ($(tail -n1 "$scratch/agent.log"))"
      return
    fi
    anon="$(status_kib RssAnon)" rss="$(status_kib VmRSS)"
    [[ -n "$r_first_anon" ]] || r_first_anon="$anon"
    r_last_anon="$anon"
    [[ "$i" -eq "$settle_cycles" ]] && r_settled_anon="$anon"
    ((anon > r_max_anon)) && r_max_anon=$anon
    ((rss > r_max_rss)) && r_max_rss=$rss
    threads="$(status_kib Threads)"
    ((threads > r_threads)) && r_threads=$threads
    if [[ "$i" -eq 0 ]]; then ns0="$(own_cpu_ns "$agent_pid")" t0="$(stat_ticks)"; else ns1="$(own_cpu_ns "$agent_pid")" t1="$(stat_ticks)"; fi
  done
  r_cpu="$(calc "($ns1 - $ns0) / 1e6 / $n")"
  r_cross="$(calc "($t1 - $t0) * 1000 / $(getconf CLK_TCK) / $n")"
  # A healthy cycle logs nothing; a logged line means the figures are not of normal cycles.
  local logged
  logged="$(wc -l <"$scratch/agent.log")"
  if [[ "$logged" -gt 0 ]]; then
    r_warning=" — NOT normal cycles: the agent logged $logged lines, last: $(tail -n1 "$scratch/agent.log" | cut -c21-)"
  fi
  stop_service
}

# The heap of a fresh service settles within its first cycles (libcurl's and OpenSSL's caches fill
# up to their limits); growth is measured from here on.
settle_cycles=100
service_method="own CPU: Δ /proc/PID/task/*/schedstat over the cycles (children excluded); RssAnon: /proc/PID/status 0.5 s after each cycle, maximum; empty polls, poll_seconds 1, dry run, health programs are stand-ins"

service_rows() {
  if [[ "$namespaced" != yes ]]; then
    row "service: resident memory between cycles" "not measured (needs root)" "RssAnon < 4 MiB" "—"
    row "service: own CPU per cycle" "not measured (needs root)" "< 2 ms" "—"
    return
  fi
  note "service: $cycles cycles against the development server over HTTP, poll_seconds 1"
  service_run http yes none "$cycles"
  if [[ -n "$r_error" ]]; then
    row "service" "$r_error" "—" "—"
    return
  fi
  local http_cpu="$r_cpu"
  row "service: private resident memory between cycles" \
    "RssAnon $(calc "$r_max_anon / 1024") MiB (${r_max_anon} kB; first ${r_first_anon} kB, last ${r_last_anon} kB); VmRSS $(calc "$r_max_rss / 1024") MiB$r_warning" \
    "RssAnon < 4 MiB: $(verdict "$r_max_anon" 4096)" \
    "/proc/PID/status sampled 0.5 s after each of $cycles cycles; maximum shown"
  row "service: own CPU per cycle (children excluded)" \
    "$r_cpu ms (cross-check from utime+stime: $r_cross ms)$r_warning" \
    "< 2 ms: $(verdict "$r_cpu" 2)" \
    "Δ /proc/PID/task/*/schedstat over $cycles cycles (threads seen: $r_threads); empty polls, dry run, health programs are stand-ins"

  if ! make_tls; then
    row "service over HTTPS" "not measured: openssl could not make the test CA" "—" "—"
    return
  fi
  # The issue's table, side by side in this run: plain HTTP first (just measured), then HTTPS.
  row "service, plain HTTP, keep-alive" \
    "$http_cpu ms per cycle; RssAnon max $(calc "$r_max_anon / 1024") MiB$r_warning" \
    "the yardstick of the rows below" "$service_method; $cycles cycles"
  local keep bundle label goal limit ratio trust_label
  for keep in yes no; do
    for bundle in one system; do
      if [[ "$bundle" == one ]]; then
        trust_label="one test CA"
      else
        trust_label="system bundle ($system_roots roots) + test CA"
      fi
      if [[ "$keep" == yes ]]; then
        label="keep-alive" limit=1.2
      else
        label="connection closed after each reply" limit=2
      fi
      note "service: $cycles cycles over HTTPS, $label, trust: $trust_label"
      service_run https "$keep" "$bundle" "$cycles"
      if [[ -n "$r_error" ]]; then
        row "service, HTTPS, $label, $trust_label" "$r_error" "—" "—"
        continue
      fi
      ratio="$(calc "$r_cpu / $http_cpu")"
      goal="RssAnon < 4 MiB: $(verdict "$r_max_anon" 4096)"
      if [[ "$bundle" == system ]]; then
        goal="own CPU ≤ ${limit}× plain HTTP: $(verdict "$ratio" "$limit.0001"); $goal"
      fi
      row "service, HTTPS, $label, $trust_label" \
        "$r_cpu ms per cycle (${ratio}× plain HTTP; utime+stime: $r_cross ms); RssAnon max $(calc "$r_max_anon / 1024") MiB (first ${r_first_anon} kB, last ${r_last_anon} kB)$r_warning" \
        "$goal" "$service_method; $cycles cycles; the test CA is bound over /etc/ssl/certs/ca-certificates.crt in a private mount namespace"
    done
  done

  # Growth of private memory over many cycles, with the server closing every connection (every
  # cycle then opens new TLS connections).
  if [[ "$growth_cycles" -gt "$settle_cycles" ]]; then
    note "service: $growth_cycles cycles over HTTPS, connection closed after each reply, system bundle"
    service_run https no system "$growth_cycles"
    if [[ -n "$r_error" ]]; then
      row "service: RssAnon growth over $growth_cycles cycles" "$r_error" "—" "—"
    else
      row "service: RssAnon growth over $growth_cycles empty cycles (HTTPS, connection closed after each reply, system bundle + test CA)" \
        "$((r_last_anon - r_settled_anon)) kB from cycle $settle_cycles to cycle $growth_cycles (cycle 1: ${r_first_anon} kB, cycle $settle_cycles: ${r_settled_anon} kB, last: ${r_last_anon} kB, max ${r_max_anon} kB; $r_cpu ms per cycle)$r_warning" \
        "no growth after cycle $settle_cycles: $(verdict "$((r_last_anon - r_settled_anon))" 1)" \
        "RssAnon of /proc/PID/status 0.5 s after cycles 1, $settle_cycles and $growth_cycles"
    fi
  else
    row "service: RssAnon growth over many cycles" "not measured (BENCH_GROWTH_CYCLES=900 measures it, about 16 minutes)" "no growth" "—"
  fi

  # One wallpaper download of 1 MiB over HTTPS, as the executor makes it.
  trust system
  note "wallpaper download: 1 MiB over HTTPS, system bundle + test CA"
  local dl
  if dl="$("$build/bench/velm_https_download_bench" --cert "$scratch/tls/server.pem" \
    --key "$scratch/tls/server.key" --bytes 1048576 --runs 21 2>"$scratch/download.log")"; then
    row "wallpaper download of 1 MiB over HTTPS (system bundle + test CA)" \
      "$(cut -f2 <<<"$dl") ms own CPU (the process's first: $(cut -f1 <<<"$dl") ms, loading libcurl and the trust store included)" \
      "—" "bench/https_download_bench.cc: a new HttpClient and downloadWallpaper per download, as the executor does; CLOCK_PROCESS_CPUTIME_ID, median of 20 after the first; server in a child process"
  else
    row "wallpaper download of 1 MiB over HTTPS" "not measured: $(tail -n1 "$scratch/download.log")" "—" "—"
  fi
  trust none
}
service_rows

# ---------------------------------------------------------------------------------------------
# The service behind a real web server: Debian's nginx over HTTP/2, trusted through a private copy
# of the system's trust store (scripts/bench-nginx.sh), TLS sessions resumed counted.
if [[ "$namespaced" == yes ]]; then
  note "service behind nginx (scripts/bench-nginx.sh)"
  mapfile -t nginx_rows < <(bash "$(dirname "${BASH_SOURCE[0]}")/bench-nginx.sh" "$build")
  rows+=("${nginx_rows[@]}")
fi

# ---------------------------------------------------------------------------------------------
# A hostile poll: 10,000 commands for another device, a replay store of 10,000 ids.
hostile_poll_rows() {
  if [[ "$namespaced" != yes ]]; then
    row "hostile poll of 10,000 commands: own CPU" "not measured (needs root)" "< 1 s" "—"
    return
  fi
  note "hostile poll: 10,000 commands failing the device check, store of 10,000 ids"
  local out
  if ! out="$(PATH="$scratch/bin:/usr/bin:/bin" "$build/bench/velm_hostile_poll" "$agent" 5 10000 10000)"; then
    row "hostile poll of 10,000 commands: own CPU" "not measured: velm_hostile_poll failed" "< 1 s" "—"
    return
  fi
  hp() { awk -F'\t' -v k="$1" '$1 == k { print $2 }' <<<"$out"; }
  row "hostile poll: one cycle, 10,000 commands failing the device check, store of 10,000 ids" \
    "own CPU $(hp own_cpu_ms) ms (with health children: $(hp total_cpu_ms) ms; wall $(hp wall_ms) ms); $(hp results) results posted; store afterwards $(hp store_ids) ids, $(hp store_bytes) bytes" \
    "< 1000 ms: $(verdict "$(hp own_cpu_ms)" 1000)" \
    "median of 5 runs of \`-once\` (store reset before each): /proc/PID/schedstat of the exited agent; API on 127.0.0.1 in bench/hostile_poll.cc"
}
hostile_poll_rows

# ---------------------------------------------------------------------------------------------
# The costliest poll replies within the reply limit: the worst peak and the worst own CPU time.
reply_cost_rows() {
  if [[ "$namespaced" != yes ]]; then
    row "costliest poll replies within the 8 MiB limit" "not measured (needs root)" \
      "< 64 MiB peak, < 1 s own CPU" "—"
    return
  fi
  note "costly poll replies: list floods, long ids and nonces, key floods (bench/reply_memory.cc)"
  if ! PATH="$scratch/bin:/usr/bin:/bin" "$build/bench/velm_reply_memory" "$agent" \
    >"$scratch/reply-cost.tsv"; then
    row "costliest poll replies within the 8 MiB limit" "not measured: velm_reply_memory failed" \
      "< 64 MiB peak, < 1 s own CPU" "—"
    return
  fi
  # Rows whose reply the limit lets through (decoded size at most 8 MiB), besides the honest one.
  local worst_peak worst_cpu
  worst_peak="$(awk -F'\t' 'NR > 1 && $3 <= 8388608 && $1 !~ /^honest/ && $5 > m { m = $5; w = $1 }
    END { printf "%.1f MiB (%s)", m / 1024, w }' "$scratch/reply-cost.tsv")"
  worst_cpu="$(awk -F'\t' 'NR > 1 && $3 <= 8388608 && $1 !~ /^honest/ && $6 > m { m = $6; w = $1 }
    END { printf "%d ms (%s)", m, w }' "$scratch/reply-cost.tsv")"
  local peak_mib cpu_ms honest_mib
  peak_mib="$(awk -F'\t' 'NR > 1 && $3 <= 8388608 && $5 > m { m = $5 } END { printf "%.1f", m / 1024 }' "$scratch/reply-cost.tsv")"
  cpu_ms="$(awk -F'\t' 'NR > 1 && $3 <= 8388608 && $6 > m { m = $6 } END { print m + 0 }' "$scratch/reply-cost.tsv")"
  honest_mib="$(awk -F'\t' '$1 ~ /^honest/ { printf "%.1f", $5 / 1024 }' "$scratch/reply-cost.tsv")"
  local shapes
  shapes="$(awk -F'\t' 'NR > 1 && $3 <= 8388608 && $1 !~ /^honest/' "$scratch/reply-cost.tsv" | wc -l)"
  row "costliest poll replies within the 8 MiB limit (gzipped; $shapes shapes)" \
    "peak $worst_peak; own CPU $worst_cpu; an empty poll: $honest_mib MiB" \
    "< 64 MiB: $(verdict "$peak_mib" 64); < 1000 ms: $(verdict "$cpu_ms" 1000)" \
    "one \`-once\` cycle per reply: ru_maxrss of wait4 and /proc/PID/schedstat of the exited agent; server on 127.0.0.1 in a child process; per-shape table: \`bash scripts/bench-reply-memory.sh build\`"
}
reply_cost_rows

# ---------------------------------------------------------------------------------------------
# Google Benchmark programs. CSV columns: name,iterations,real_time,cpu_time,time_unit,...
gbench() {  # gbench PROGRAM FILTER -> "name real_time time_unit" lines
  "$1" --benchmark_filter="$2" --benchmark_format=csv 2>/dev/null |
    awk -F, '/^"/ { gsub(/"/, "", $1); print $1, $3, $5 }'
}
note "replay store, Verify, snapshot JSON (Google Benchmark)"
gbench "$build/bench/velm_replay_store_bench" '^(sync|nosync)/' >"$scratch/replay.txt"
for ids in 1000 10000 100000; do
  sync="$(awk -v n="sync/CycleAcceptingOne/$ids" '$1 == n { printf "%.2f %s", $2, $3 }' "$scratch/replay.txt")"
  nosync="$(awk -v n="nosync/CycleAcceptingOne/$ids" '$1 == n { printf "%.2f %s", $2, $3 }' "$scratch/replay.txt")"
  row "replay store of a cycle accepting one command, store of $(echo "$ids" | sed -E ':a; s/([0-9])([0-9]{3})($|,)/\1,\2\3/; ta') ids" "$sync (without the two fsyncs: $nosync)" "—" \
    "Google Benchmark wall time per command, store file in \$TMPDIR or /tmp"
done
gbench "$build/bench/velm_verify_bench" '.' >"$scratch/verify.txt"
pick() { awk -v n="$2" '$1 == n { printf "%.1f %s", $2, $3 }' "$1"; }
row "\`Verify\` per command" \
  "$(pick "$scratch/verify.txt" verify) (forged: $(pick "$scratch/verify.txt" verify_forged); with JSON decoding: $(pick "$scratch/verify.txt" decode_and_verify))" \
  "—" "Google Benchmark wall time, one Ed25519 check of the nine-line text"
gbench "$build/bench/velm_snapshot_json_bench" '.' >"$scratch/json.txt"
row "snapshot JSON encoding" "$(awk '{ printf "%.2f %s", $2, $3 }' "$scratch/json.txt")" "—" \
  "Google Benchmark wall time of ToJson on a desktop-sized snapshot (compact body)"

# ---------------------------------------------------------------------------------------------
echo
echo "velm-health-agent on $(uname -n), $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg), $(date -u +%Y-%m-%dT%H:%M:%SZ)"
echo
echo "| what | figure | goal | method |"
echo "|---|---|---|---|"
printf '%s\n' "${rows[@]}"
