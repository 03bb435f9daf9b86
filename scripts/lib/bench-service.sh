# Sourced by the benchmark scripts that run the enrolled service and measure its cycles. The
# caller sets $scratch, a temporary directory it removes at the end.

# Starts the development server $1 on 127.0.0.1 with the further flags given, claiming every
# enrollment at once; its state and output go below $scratch. Sets server_pid. `server_fact NAME`
# then reads a fact it printed at start (api_url, public_key): empty when it did not start.
start_dev_server() {
  local bin="$1"
  shift
  "$bin" --listen 127.0.0.1:0 --state-dir "$scratch/dev-server" --auto-claim "$@" \
    >"$scratch/server.out" 2>"$scratch/server.log" &
  server_pid=$!
  for _ in $(seq 100); do
    grep -q '^state_dir=' "$scratch/server.out" 2>/dev/null && break
    sleep 0.1
  done
}
server_fact() { sed -n "s/^$1=//p" "$scratch/server.out"; }

# Stand-ins in directory $1 for the programs a cycle starts; each exits at once. With a log file
# $2, each first appends its own path to it, so that the cycles can be counted by their calls.
make_stand_ins() {
  local dir="$1" log="${2:-}" program
  mkdir -p "$dir"
  for program in systemctl journalctl coredumpctl apt-get systemd-run velm-web-shortcut \
    velm-corvane-set-wallpaper; do
    if [[ -n "$log" ]]; then
      printf '#!/bin/sh\necho "$0" >>%s\nexit 0\n' "$log" >"$dir/$program"
    else
      printf '#!/bin/sh\nexit 0\n' >"$dir/$program"
    fi
    chmod 755 "$dir/$program"
  done
}

# A throw-away CA named $2 (directory $1: ca.pem, ca.key) and a certificate for 127.0.0.1 and
# localhost that it signed (server.pem, server.key), valid for two days. Fails when openssl does.
make_test_tls() {
  local d="$1" ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
  mkdir -p "$d"
  printf '%s\n' "subjectAltName=IP:127.0.0.1,DNS:localhost" "basicConstraints=critical,CA:FALSE" \
    "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" >"$d/server.ext"
  # shellcheck disable=SC2086
  openssl req -x509 $ec -days 2 -subj "/CN=$2" -keyout "$d/ca.key" -out "$d/ca.pem" \
    -addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign' 2>/dev/null &&
    openssl req $ec -subj '/CN=localhost' -keyout "$d/server.key" -out "$d/server.csr" 2>/dev/null &&
    openssl x509 -req -days 2 -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" \
      -set_serial 2 -extfile "$d/server.ext" -out "$d/server.pem" 2>/dev/null
}

# Returns once the service $1 has started a cycle after the $3 calls already in log $2, and the
# cycle has ended: $cycle_settle seconds (half a second unless set; cycles take a few ms) after its
# first health program ran. Fails when no cycle starts within $cycle_timeout seconds (5 unless
# set) or the service is gone.
wait_cycle() {
  local pid="$1" log="$2" before="$3" waited=0
  until [[ "$(wc -l <"$log")" -gt "$before" ]]; do
    sleep 0.02
    waited=$((waited + 1))
    if ((waited > ${cycle_timeout:-5} * 50)) || ! kill -0 "$pid" 2>/dev/null; then return 1; fi
  done
  sleep "${cycle_settle:-0.5}"
}

# The CPU time the threads of process $1 have used so far, in nanoseconds (its children excluded).
own_cpu_ns() {
  cat /proc/"$1"/task/*/schedstat | awk '{ s += $1 } END { print s }'
}

# Enrolls the agent $1 against the server at $2 (signing key $3; the server claims at once) with
# one cycle (`-once`), then starts it as the service (a cycle every $poll_seconds seconds, 1 unless
# set), the stand-ins of directory $4 first on PATH, and sets agent_pid. Standard error goes to $5-once.log and $5.log. Fails, with the last line of
# $5-once.log in start_error, when the one cycle does.
start_service() {
  local agent="$1" api_url="$2" public_key="$3" stand_ins="$4" log="$5"
  start_error=""
  (
    umask 077
    cat >/etc/velm-corvane/agent.json <<JSON
{
  "api_url": "$api_url",
  "server_public_key_b64": "$public_key",
  "allowed_packages": ["vim"],
  "poll_seconds": ${poll_seconds:-1},
  "dry_run": true
}
JSON
  )
  if ! PATH="$stand_ins:/usr/bin:/bin" "$agent" -once 2>"$log-once.log"; then
    start_error="$(tail -n1 "$log-once.log")"
    return 1
  fi
  PATH="$stand_ins:/usr/bin:/bin" "$agent" 2>"$log.log" &
  agent_pid=$!
}
