#!/usr/bin/env bash
# The service's HTTPS cost behind a real web server: Debian's nginx on 127.0.0.1 in front of the
# development server, HTTP/2, a certificate from a throw-away CA that is installed into a private
# copy of the system's trust store (/etc/ssl/certs, bundle and directory alike, bound over the
# real one in a private mount namespace), so that the agent trusts it through the system's roots.
# Prints Markdown table rows (what | figure | goal | method), one per agent and kind of run:
#   - plain HTTP with keep-alive (the yardstick);
#   - HTTPS with keep-alive (goal ≤ 1.2× the yardstick);
#   - HTTPS with every connection closed after one reply, `keepalive_timeout 0` (goal ≤ 2×);
#   - the same over HTTP/1.1 (a server without http2). libcurl 7.88 tears an HTTP/2 connection
#     down without shutting its TLS down, and OpenSSL then takes the session for a broken one and
#     never offers it again; over HTTP/1.1 every session resumes;
# with the agent's own CPU per cycle and the TLS sessions nginx saw resumed ($ssl_session_reused).
# TLS settings as in Debian's own nginx.conf.
#
# Usage (as root): bash scripts/bench-nginx.sh <build dir> [LABEL=AGENT-BINARY ...]
# Without agents, the build's own agent is measured. With several, their runs are interleaved
# round by round, so that a busy moment of the machine hits all of them alike. make bench runs it
# with the build's agent. Knobs: BENCH_NGINX_CYCLES (20 per run), BENCH_NGINX_ROUNDS (2).
#
# BENCH_NGINX_INSTRUCTIONS=1 counts instructions instead of CPU time: each agent runs under
# valgrind's callgrind (a cycle every 10 s), its counters zeroed after the first two service cycles
# and dumped after the measured ones. The counts repeat exactly whatever else the machine does, and
# split a new TLS connection's cost into the parts libcurl and OpenSSL spend it on. With
# BENCH_NGINX_DUMPS=DIR the dumps and valgrind's own logs are kept there, for callgrind_annotate.
set -euo pipefail

if [[ "${1:-}" != "--inside-namespace" ]]; then
  build="$(cd "${1:-build}" 2>/dev/null && pwd)" || {
    echo "bench-nginx: no build directory ${1:-build}" >&2
    exit 1
  }
  shift || true
  script="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")"
  if [[ "$(id -u)" -ne 0 ]] || ! unshare --mount --propagation private true 2>/dev/null; then
    echo "| service behind nginx | not measured (needs root and mount namespaces) | — | — |"
    exit 0
  fi
  if [[ ! -x /usr/sbin/nginx ]]; then
    echo "| service behind nginx | not measured (nginx is not installed) | — | — |"
    exit 0
  fi
  exec unshare --mount --propagation private -- bash "$script" --inside-namespace "$build" "$@"
fi

build="$2"
shift 2
agents=("$@")
[[ ${#agents[@]} -gt 0 ]] || agents=("this build=$build/cmd/velm-health-agent/velm-health-agent")
server_bin="$build/tools/dev-server/velm-dev-server"
cycles="${BENCH_NGINX_CYCLES:-20}"
rounds="${BENCH_NGINX_ROUNDS:-2}"
instructions="${BENCH_NGINX_INSTRUCTIONS:-}"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/velm-bench-nginx.XXXXXX")"
server_pid="" nginx_pid="" agent_pid=""

# shellcheck source=lib/private-dir.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/private-dir.sh"
# shellcheck source=lib/bench-service.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/bench-service.sh"

stop() {  # stop PID...: ends what this script started
  local pid
  for pid in "$@"; do
    if [[ -n "$pid" ]]; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
}
cleanup() {
  stop "$agent_pid" "$nginx_pid" "$server_pid"
  umount -l /etc/ssl/certs 2>/dev/null || true
  release_private_dirs /var/lib/velm-corvane /etc/velm-corvane /var/lib /etc
  rm -rf "$scratch"
}
trap cleanup EXIT
note() { printf 'bench-nginx: %s\n' "$*" >&2; }
calc() { awk "BEGIN { printf \"%.2f\", $* }"; }

# Stand-in programs for the cycle's health checks, each logging its call.
make_stand_ins "$scratch/bin" "$scratch/calls.log"

# Under callgrind a cycle takes about a hundred times longer: cycles are spaced and waited for so.
if [[ -n "$instructions" ]]; then
  command -v callgrind_control >/dev/null || { note "valgrind is not installed"; exit 1; }
  poll_seconds=10 cycle_settle=5 cycle_timeout=60
  mkdir "$scratch/callgrind"
  for i in "${!agents[@]}"; do
    label="${agents[$i]%%=*}"
    wrapper="$scratch/callgrind/run-$i"
    printf '#!/bin/sh\nexec valgrind --tool=callgrind -q --log-file=%s/%%p.log --callgrind-out-file=%s/%%p %s "$@"\n' \
      "$scratch/callgrind" "$scratch/callgrind" "$(realpath "${agents[$i]#*=}")" >"$wrapper"
    chmod 755 "$wrapper"
    agents[$i]="$label=$wrapper"
  done
fi
: >"$scratch/calls.log"
private_dir /etc/velm-corvane 0755
private_dir /var/lib/velm-corvane 0700

# The throw-away CA, installed into a private copy of the system's trust store as
# update-ca-certificates would: appended to the bundle and linked by its hash in the directory.
tls="$scratch/tls"
make_test_tls "$tls" "velm nginx bench CA"
cp -a /etc/ssl/certs "$scratch/certs"
cat "$tls/ca.pem" >>"$scratch/certs/ca-certificates.crt"
cp "$tls/ca.pem" "$scratch/certs/velm-nginx-bench-ca.pem"
ln -s velm-nginx-bench-ca.pem "$scratch/certs/$(openssl x509 -hash -noout -in "$tls/ca.pem").0"
mount --bind "$scratch/certs" /etc/ssl/certs
roots="$(grep -c 'BEGIN CERTIFICATE' /etc/ssl/certs/ca-certificates.crt)"

# The development server, on plain HTTP behind nginx.
start_dev_server "$server_bin"
upstream="$(server_fact api_url)"
[[ -n "$upstream" ]] || { note "the development server did not start"; exit 1; }

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
http_port="$(free_port)" keep_port="$(free_port)" closed_port="$(free_port)" h1_port="$(free_port)"
mkdir "$scratch/nginx"
cat >"$scratch/nginx/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $scratch/nginx/nginx.pid;
error_log $scratch/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $scratch/nginx/body;
  proxy_temp_path $scratch/nginx/proxy;
  fastcgi_temp_path $scratch/nginx/fastcgi;
  uwsgi_temp_path $scratch/nginx/uwsgi;
  scgi_temp_path $scratch/nginx/scgi;
  # As Debian's own nginx.conf has it.
  ssl_protocols TLSv1 TLSv1.1 TLSv1.2 TLSv1.3;
  ssl_prefer_server_ciphers on;
  log_format tls '\$connection \$connection_requests \$ssl_session_reused \$status';
  ssl_certificate $tls/server.pem;
  ssl_certificate_key $tls/server.key;
  server {
    listen 127.0.0.1:$http_port;
    access_log $scratch/nginx/http.log tls;
    location / { proxy_pass $upstream; }
  }
  server {
    listen 127.0.0.1:$keep_port ssl http2;
    access_log $scratch/nginx/keep.log tls;
    location / { proxy_pass $upstream; }
  }
  server {
    listen 127.0.0.1:$closed_port ssl http2;
    keepalive_timeout 0;
    access_log $scratch/nginx/closed.log tls;
    location / { proxy_pass $upstream; }
  }
  server {
    listen 127.0.0.1:$h1_port ssl;
    keepalive_timeout 0;
    access_log $scratch/nginx/h1closed.log tls;
    location / { proxy_pass $upstream; }
  }
}
EOF
/usr/sbin/nginx -p "$scratch/nginx" -c "$scratch/nginx/nginx.conf" 2>"$scratch/nginx/start.log" &
nginx_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$http_port/" && break
  sleep 0.1
done
kill -0 "$nginx_pid" 2>/dev/null || { note "nginx did not start: $(cat "$scratch/nginx/start.log")"; exit 1; }

# instructions_of DUMP: sets r_total, r_context and r_handshake from a callgrind dump of `cycles`
# cycles: millions of instructions per cycle in all, in SSL_CTX_new (libcurl makes one TLS context
# per connection) and in the TLS handshakes (SSL_do_handshake).
instructions_of() {
  local annotated
  annotated="$(callgrind_annotate --inclusive=yes --threshold=100 "$1" 2>/dev/null)"
  per_cycle() {  # per_cycle TEXT: the inclusive count of the first line holding TEXT, per cycle
    awk -v f="$1" -v n="$cycles" 'index($0, f) { gsub(/,/, "", $1); printf "%.2f", $1 / 1e6 / n; found = 1; exit }
      END { if (!found) printf "0.00" }' <<<"$annotated"
  }
  r_total="$(per_cycle "PROGRAM TOTALS")"
  r_context="$(per_cycle ":SSL_CTX_new_ex ")"
  r_handshake="$(per_cycle ":SSL_do_handshake ")"
}

# run AGENT KIND(http|keep|closed): sets r_cpu (ms per cycle), r_connections, r_resumed,
# r_error; the agent is enrolled afresh and runs `cycles` measured cycles, poll_seconds 1.
run() {
  local agent="$1" kind="$2" scheme=https port
  r_error="" r_cpu="" r_connections=0 r_resumed=0
  case "$kind" in
    http) scheme=http port="$http_port" ;;
    keep) port="$keep_port" ;;
    closed) port="$closed_port" ;;
    h1closed) port="$h1_port" ;;
  esac
  rm -rf /etc/velm-corvane/* /var/lib/velm-corvane/*
  if ! start_service "$agent" "$scheme://127.0.0.1:$port" "$(server_fact public_key)" "$scratch/bin" \
    "$scratch/agent"; then
    r_error="not measured: -once failed: $start_error"
    return
  fi
  local ns0 ns1 log="$scratch/nginx/$kind.log" i
  cycle() { wait_cycle "$agent_pid" "$scratch/calls.log" "$(wc -l <"$scratch/calls.log")"; }
  cycle || true  # the first service cycle carries the start-up
  if [[ -n "$instructions" ]]; then
    cycle || true  # under callgrind, reading the trust store can outlast the first wait
    callgrind_control -z "$agent_pid" >/dev/null
  fi
  ns0="$(own_cpu_ns "$agent_pid")"
  : >"$log"
  for ((i = 0; i < cycles; i++)); do
    if ! cycle; then
      r_error="not measured: the agent stopped cycling ($(tail -n1 "$scratch/agent.log"))"
      stop "$agent_pid"
      agent_pid=""
      return
    fi
  done
  ns1="$(own_cpu_ns "$agent_pid")"
  if [[ -n "$instructions" ]]; then
    callgrind_control -d "$agent_pid" >/dev/null
    instructions_of "$scratch/callgrind/$agent_pid.1"
    [[ -z "${BENCH_NGINX_DUMPS:-}" ]] || cp "$scratch/callgrind/$agent_pid".* "$BENCH_NGINX_DUMPS/"
  fi
  stop "$agent_pid"
  agent_pid=""
  r_cpu="$(calc "($ns1 - $ns0) / 1e6 / $cycles")"
  # A connection's first request tells whether its TLS session was resumed.
  r_connections="$(awk '$2 == 1' "$log" | wc -l)"
  r_resumed="$(awk '$2 == 1 && $3 == "r"' "$log" | wc -l)"
  if [[ -s "$scratch/agent.log" ]]; then
    r_error="NOT normal cycles: the agent logged $(wc -l <"$scratch/agent.log") lines, last: $(tail -n1 "$scratch/agent.log")"
  fi
}

# Per agent and kind: the sum of the per-cycle figures over the rounds, and the session counts.
declare -A cpu_sum context_sum handshake_sum connections resumed errors
for ((round = 1; round <= rounds; round++)); do
  for entry in "${agents[@]}"; do
    label="${entry%%=*}" agent="${entry#*=}"
    for kind in http keep closed h1closed; do
      note "round $round/$rounds, $label, $kind: $cycles cycles"
      run "$agent" "$kind"
      key="$label/$kind"
      if [[ -n "$r_error" ]]; then errors[$key]="$r_error"; fi
      [[ -n "$r_cpu" ]] || continue
      if [[ -n "$instructions" ]]; then
        r_cpu="$r_total"
        context_sum[$key]="$(calc "${context_sum[$key]:-0} + $r_context")"
        handshake_sum[$key]="$(calc "${handshake_sum[$key]:-0} + $r_handshake")"
      fi
      cpu_sum[$key]="$(calc "${cpu_sum[$key]:-0} + $r_cpu")"
      connections[$key]=$((${connections[$key]:-0} + r_connections))
      resumed[$key]=$((${resumed[$key]:-0} + r_resumed))
    done
  done
done

unit="ms per cycle"
method="own CPU: Δ /proc/PID/task/*/schedstat over $cycles cycles per run, mean of $rounds interleaved runs"
if [[ -n "$instructions" ]]; then
  unit="M instructions per cycle"
  method="instructions: callgrind over $cycles cycles per run after the first two, mean of $rounds runs"
fi
method="$method; sessions: nginx's \$ssl_session_reused on each connection's first request; empty polls, poll_seconds ${poll_seconds:-1}, dry run, health programs are stand-ins; nginx $(/usr/sbin/nginx -v 2>&1 | sed 's#.*/##'), HTTP/2, the system's trust store ($roots roots) holding the test CA"
for entry in "${agents[@]}"; do
  label="${entry%%=*}"
  http_cpu="$(calc "${cpu_sum[$label/http]:-0} / $rounds")"
  for kind in http keep closed h1closed; do
    key="$label/$kind"
    if [[ -z "${cpu_sum[$key]:-}" ]]; then
      echo "| behind nginx, $label, $kind | ${errors[$key]:-not measured} | — | — |"
      continue
    fi
    cpu="$(calc "${cpu_sum[$key]} / $rounds")"
    case "$kind" in
      http) what="plain HTTP, keep-alive" goal="the yardstick of the two rows below" ;;
      keep) what="HTTPS, keep-alive" limit=1.2 ;;
      closed) what="HTTPS, connection closed after each reply" limit=2 ;;
      h1closed) what="HTTPS over HTTP/1.1 (nginx without http2), connection closed after each reply" limit=2 ;;
    esac
    figure="$cpu $unit"
    if [[ -n "$instructions" && "$kind" != http ]]; then
      figure="$figure, of which SSL_CTX_new $(calc "${context_sum[$key]} / $rounds") M and TLS handshakes $(calc "${handshake_sum[$key]} / $rounds") M"
    fi
    if [[ "$kind" != http ]]; then
      ratio="$(calc "$cpu / $http_cpu")"
      if [[ "${connections[$key]}" -eq 0 ]]; then
        figure="$figure (${ratio}× plain HTTP); no new connection after the first cycle"
      else
        figure="$figure (${ratio}× plain HTTP); TLS sessions resumed: ${resumed[$key]} of ${connections[$key]} connections"
      fi
      goal="≤ ${limit}× plain HTTP: $(awk -v f="$ratio" -v l="$limit" 'BEGIN { print (f <= l) ? "met" : "MISSED" }')"
    fi
    [[ -z "${errors[$key]:-}" ]] || figure="$figure — ${errors[$key]}"
    echo "| service behind nginx, $label, $what | $figure | $goal | $method |"
  done
done
