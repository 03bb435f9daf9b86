#!/usr/bin/env bash
# Measures the agent's footprint in its steady state against the development server:
#   - resident memory between cycles (RssAnon and VmRSS of /proc/PID/status), sampled half a poll
#     interval after each heartbeat;
#   - its own CPU time per cycle (utime + stime of /proc/PID/stat, children excluded) over N cycles.
# Usage: bash scripts/measure-agent.sh <build dir> [cycles, default 20]
#
# Like the demo it runs as root in a private mount namespace with temporary file systems over
# /etc/velm-corvane and /var/lib/velm-corvane. The health programs (systemctl, journalctl,
# coredumpctl) are replaced by silent stand-ins on PATH so that the figures are the agent's own and
# do not depend on this machine's journal.
set -euo pipefail

if [[ "${1:-}" != "--inside-namespace" ]]; then
  build="$(cd "${1:-build}" && pwd)"
  script="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")"
  [[ "$(id -u)" -eq 0 ]] || { echo "measure-agent: run as root" >&2; exit 1; }
  exec unshare --mount --propagation private -- bash "$script" --inside-namespace "$build" "${2:-20}"
fi

build="$2"
cycles="$3"
agent="$build/cmd/velm-health-agent/velm-health-agent"
server_bin="$build/tools/dev-server/velm-dev-server"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/velm-measure.XXXXXX")"
server_pid=""
agent_pid=""

cleanup() {
  for pid in "$agent_pid" "$server_pid"; do
    [[ -n "$pid" ]] && { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
  done
  for dir in /var/lib/velm-corvane /etc/velm-corvane /var/lib /etc; do
    umount -l "$dir" 2>/dev/null || true
  done
  rm -rf "$scratch"
}
trap cleanup EXIT

private_dir() {
  local dir="$1" mode="$2" parent
  parent="$(dirname "$dir")"
  if [[ ! -d "$dir" ]]; then
    local layer="$scratch/layer${parent//\//_}"
    if [[ ! -d "$layer" ]]; then
      mkdir -p "$layer/upper" "$layer/work"
      mount -t overlay overlay -o "lowerdir=$parent,upperdir=$layer/upper,workdir=$layer/work" "$parent"
    fi
    mkdir "$dir"
  fi
  mount -t tmpfs -o "mode=$mode,size=16m" tmpfs "$dir"
}
private_dir /etc/velm-corvane 0755
private_dir /var/lib/velm-corvane 0700

mkdir "$scratch/bin"
for program in systemctl journalctl coredumpctl apt-get systemd-run velm-web-shortcut \
  velm-corvane-set-wallpaper; do
  printf '#!/bin/sh\nexit 0\n' >"$scratch/bin/$program"
  chmod 755 "$scratch/bin/$program"
done
export PATH="$scratch/bin:/usr/bin:/bin"

"$server_bin" --listen 127.0.0.1:0 --state-dir "$scratch/dev-server" --auto-claim \
  >"$scratch/server.out" 2>"$scratch/server.log" &
server_pid=$!
for _ in $(seq 100); do
  grep -q '^state_dir=' "$scratch/server.out" 2>/dev/null && break
  sleep 0.1
done
fact() { sed -n "s/^$1=//p" "$scratch/server.out"; }
api_url="$(fact api_url)"
admin_token="$(fact admin_token)"

heartbeats() {
  python3 - "$api_url" "$admin_token" <<'EOF'
import json, sys, urllib.request
req = urllib.request.Request(sys.argv[1] + "/admin/devices",
                             headers={"Authorization": "Bearer " + sys.argv[2]})
devices = json.load(urllib.request.urlopen(req, timeout=10))["devices"]
print(devices[0]["heartbeat_count"] if devices else 0)
EOF
}

(umask 077 && cat >/etc/velm-corvane/agent.json <<EOF
{
  "api_url": "$api_url",
  "server_public_key_b64": "$(fact public_key)",
  "allowed_packages": ["vim"],
  "poll_seconds": 1,
  "dry_run": true
}
EOF
)
# Enrollment (auto-claimed) and one cycle, then the service proper.
"$agent" -once 2>"$scratch/agent-once.log"
"$agent" 2>"$scratch/agent.log" &
agent_pid=$!

clk_tck="$(getconf CLK_TCK)"
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$agent_pid/stat"; }
status_kib() { awk -v key="$1:" '$1 == key { print $2 }' "/proc/$agent_pid/status"; }

base="$(heartbeats)"
printf '%6s %10s %10s %12s\n' cycle RssAnon_kB VmRSS_kB cpu_ticks
first_ticks="" last_ticks="" max_anon=0 max_rss=0
for i in $(seq "$cycles"); do
  until [[ "$(heartbeats)" -ge $((base + i)) ]]; do sleep 0.05; done
  sleep 0.5  # half an interval after the heartbeat: between two cycles
  anon="$(status_kib RssAnon)" rss="$(status_kib VmRSS)" ticks="$(cpu_ticks)"
  printf '%6d %10d %10d %12d\n' "$i" "$anon" "$rss" "$ticks"
  [[ -n "$first_ticks" ]] || first_ticks="$ticks"
  last_ticks="$ticks"
  ((anon > max_anon)) && max_anon=$anon
  ((rss > max_rss)) && max_rss=$rss
done

echo
echo "cycles measured:          $cycles (poll_seconds 1, empty polls, dry run)"
echo "resident memory (max):    RssAnon ${max_anon} kB, VmRSS ${max_rss} kB"
awk -v t=$((last_ticks - first_ticks)) -v n=$((cycles - 1)) -v hz="$clk_tck" 'BEGIN {
  per_cycle = 0
  if (n > 0) per_cycle = 1000 * t / hz / n
  printf("agent CPU per cycle:      %.2f ms (utime+stime, children excluded, over %d cycles)\n",
         per_cycle, n)
}'
