#!/usr/bin/env bash
# The agent on a desktop as deployed: a debootstrapped bookworm booted with its own systemd
# (systemd-nspawn), a persistent journal filled with desktop-like entries, the real journalctl,
# coredumpctl and systemctl. Prints Markdown table rows (what, figure, goal, method).
#
#   bash scripts/bench-desktop.sh <build dir>
#
# Measured, for each journal size (BENCH_DESKTOP_ENTRIES, default "30000 300000" entries written in
# the minutes before, about 3 % at priority 1..3):
#   - one `health` snapshot: CPU with children; the agent's own share (PATH without the programs);
#     each program the snapshot runs, alone (journalctl, coredumpctl, each systemctl);
# and at the largest size, for the service (three units side by side, each with its own device
# and state): the whole unit's CPU per 15 s cycle over BENCH_DESKTOP_SERVICE_SECONDS (300: 20
# cycles), the default rhythm against use_heartbeat_seconds with heartbeat_seconds 60 and 300.
#
# The base (VELM_NSPAWN_BASE, default /var/tmp/velm-nspawn/rootfs) is never written: the
# container runs on an overlay whose upper layer lives in a scratch directory beside it. Skipped,
# with the reason, without root, systemd-nspawn or the base. systemd-coredump is installed into
# the overlay from a .deb fetched once with apt-get download (BENCH_DESKTOP_DEBS caches it).
set -euo pipefail

skip() {
  echo "bench-desktop: skipped: $*" >&2
  echo "| desktop as deployed | not measured: $* | — | — |"
  exit 0
}

if [[ "${1:-}" != "--inside-namespace" ]]; then
  build="$(cd "${1:-build}" 2>/dev/null && pwd)" || { echo "bench-desktop: no build directory ${1:-build}" >&2; exit 1; }
  base="${VELM_NSPAWN_BASE:-/var/tmp/velm-nspawn/rootfs}"
  [[ "$(id -u)" -eq 0 ]] || skip "needs root"
  command -v systemd-nspawn >/dev/null || skip "no systemd-nspawn (apt-get install systemd-container)"
  [[ -x "$base/lib/systemd/systemd" || -x "$base/usr/lib/systemd/systemd" ]] ||
    skip "no base system at $base (a debootstrapped bookworm with systemd, dbus, libcurl4, libsodium23)"
  for bin in cmd/velm-health-agent/velm-health-agent tools/dev-server/velm-dev-server bench/velm_spawn_timer; do
    [[ -x "$build/$bin" ]] || { echo "bench-desktop: $build/$bin is missing" >&2; exit 1; }
  done
  script="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")"
  # Private mounts: the overlay goes with the namespace, whatever ends this script.
  exec unshare --mount --propagation private -- bash ${BENCH_DESKTOP_TRACE:+-x} "$script" --inside-namespace "$build" "$base"
fi

build="$2"
base="$3"
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
agent="$build/cmd/velm-health-agent/velm-health-agent"
sizes="${BENCH_DESKTOP_ENTRIES:-30000 300000}"
runs="${BENCH_DESKTOP_RUNS:-10}"
service_seconds="${BENCH_DESKTOP_SERVICE_SECONDS:-300}"
debs="${BENCH_DESKTOP_DEBS:-$(dirname "$base")/bench-desktop-debs}"
poll=15
machine="velm-bench-desktop-$$"
scratch="$(mktemp -d "$(dirname "$base")/bench-desktop.XXXXXX")"
root="$scratch/root"
nspawn_pid=""
server_pid=""
leader=""

note() { printf 'bench-desktop: %s\n' "$*" >&2; }
calc() { awk "BEGIN { printf \"%.1f\", $* }"; }
verdict() { awk -v f="$1" -v l="$2" 'BEGIN { print (f <= l) ? "met" : "MISSED" }'; }
rows=()
row() { rows+=("| $1 | $2 | $3 | $4 |"); }
inside() { nsenter -t "$leader" -a -- "$@"; }

cleanup() {
  set +e  # every step runs, whatever the one before it answered
  if [[ -n "$server_pid" ]]; then
    kill "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
  fi
  if [[ -n "$nspawn_pid" ]]; then
    kill "$nspawn_pid" 2>/dev/null || true  # SIGTERM: the container shuts down cleanly
    for _ in $(seq 300); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
    # Still up after 30 s: the container's init first, which takes every process in it along.
    [[ -n "$leader" ]] && kill -9 "$leader" 2>/dev/null
    kill -9 "$nspawn_pid" 2>/dev/null || true
    wait "$nspawn_pid" 2>/dev/null || true
  fi
  umount "$root" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# ---------------------------------------------------------------------------------------------
# The overlay, the agent as the package installs it, three service units for the side-by-side run.
mkdir -p "$scratch/upper" "$scratch/work" "$root"
mount -t overlay overlay -o "lowerdir=$base,upperdir=$scratch/upper,workdir=$scratch/work" "$root"
mkdir -p "$root/var/log/journal" "$root/etc/systemd/journald.conf.d" "$root/etc/velm-corvane" \
  "$root/var/lib/velm-corvane" "$root/usr/local/lib/velm-bench"
# Filling the journal at full speed must not be thinned out by journald's rate limit.
printf '[Journal]\nRateLimitIntervalSec=0\n' >"$root/etc/systemd/journald.conf.d/velm-bench.conf"
install -m 0755 "$agent" "$root/usr/bin/velm-health-agent"
install -m 0755 "$build/bench/velm_spawn_timer" "$root/usr/local/lib/velm-bench/velm_spawn_timer"
if ! ls "$debs"/systemd-coredump_*.deb >/dev/null 2>&1; then
  mkdir -p "$debs"
  version="$(chroot "$root" dpkg-query -W -f='${Version}' systemd)"
  (cd "$debs" && apt-get download "systemd-coredump=$version" >/dev/null 2>&1) ||
    note "systemd-coredump could not be fetched: coredumpctl is missing from the snapshot"
fi
# Not /tmp: the container mounts a fresh file system there.
mkdir -p "$root/var/cache/velm-bench"
cp "$debs"/systemd-coredump_*.deb "$root/var/cache/velm-bench/" 2>/dev/null || true

note "booting $machine"
systemd-nspawn -b --register=no --keep-unit --private-network -D "$root" -M "$machine" \
  --console=passive </dev/null >"$scratch/nspawn.log" 2>&1 &
nspawn_pid=$!
for _ in $(seq 100); do
  leader="$(ps --ppid "$nspawn_pid" -o pid= | head -n1 | tr -d ' ')"
  [[ -n "$leader" ]] && break
  sleep 0.1
done
[[ -n "$leader" ]] || { note "the container did not start: $(tail -n3 "$scratch/nspawn.log")"; exit 1; }
# Until the manager answers on its bus, is-system-running fails at once instead of waiting.
booted=""
for _ in $(seq 240); do
  booted="$(timeout 60 nsenter -t "$leader" -a -- systemctl is-system-running --wait 2>/dev/null)" || true
  [[ "$booted" == running || "$booted" == degraded ]] && break
  sleep 0.5
done
[[ "$booted" == running || "$booted" == degraded ]] || { note "the container did not finish booting ($booted)"; exit 1; }
if ls "$root"/var/cache/velm-bench/systemd-coredump_*.deb >/dev/null 2>&1; then
  inside sh -c 'dpkg -i /var/cache/velm-bench/systemd-coredump_*.deb' >"$scratch/dpkg.log" 2>&1 ||
    note "systemd-coredump did not install: $(tail -n1 "$scratch/dpkg.log")"
fi

# The development server in the container's network namespace (the container has only its
# loopback), files and binary from the host.
nsenter -t "$leader" -n -- "$build/tools/dev-server/velm-dev-server" --listen 127.0.0.1:0 \
  --state-dir "$scratch/server" --auto-claim >"$scratch/server.out" 2>"$scratch/server.log" &
server_pid=$!
for _ in $(seq 100); do grep -q '^state_dir=' "$scratch/server.out" 2>/dev/null && break; sleep 0.1; done
api_url="$(sed -n 's/^api_url=//p' "$scratch/server.out")"
public_key="$(sed -n 's/^public_key=//p' "$scratch/server.out")"
[[ -n "$api_url" ]] || { note "the development server did not start"; exit 1; }

# config NAME EXTRA-JSON: a configuration as an administrator writes it.
config() {
  (
    umask 077
    cat >"$root/etc/velm-corvane/$1.json" <<EOF
{
  "api_url": "$api_url",
  "server_public_key_b64": "$public_key",
  "allowed_packages": [],
  "dry_run": true$2
}
EOF
  )
}
config agent ""
variants=(default hb60 hb300)
declare -A variant_json=(
  [default]=""
  [hb60]=$',\n  "heartbeat_seconds": 60,\n  "use_heartbeat_seconds": true'
  [hb300]=$',\n  "heartbeat_seconds": 300,\n  "use_heartbeat_seconds": true'
)
declare -A variant_label=(
  [default]="default rhythm (a heartbeat, so a snapshot, every cycle)"
  [hb60]="\`use_heartbeat_seconds\`, \`heartbeat_seconds\` 60"
  [hb300]="\`use_heartbeat_seconds\`, \`heartbeat_seconds\` 300"
)
for v in "${variants[@]}"; do
  config "$v" "${variant_json[$v]}"
  mkdir -m 0700 -p "$root/var/lib/velm-bench-$v"
  # The packaged unit, with its own configuration and its own state directory.
  sed -e "s#^ExecStart=.*#ExecStart=/usr/bin/velm-health-agent -config /etc/velm-corvane/$v.json#" \
    -e '/^ConditionPathExists=/d' -e "/^\[Service\]/a BindPaths=/var/lib/velm-bench-$v:/var/lib/velm-corvane" \
    "$repo/packaging/velm-health-agent.service" >"$root/etc/systemd/system/velm-bench-$v.service"
done
inside systemctl daemon-reload

# ---------------------------------------------------------------------------------------------
# The journal: desktop-like entries from a dozen programs, written now (so within the last 24 h).
tags=(gnome-shell NetworkManager pipewire wireplumber gdm-password dbus-daemon firefox-esr
  tracker-miner-fs-3 colord cupsd polkitd avahi-daemon)
written=0
fill_to() {
  local target="$1" n=$(($1 - written)) per i
  per=$((n / ${#tags[@]}))
  for i in "${!tags[@]}"; do
    awk -v n="$per" -v seed="$((written + i))" 'BEGIN {
      srand(seed)
      split("org.gnome.Shell.desktop|wlp2s0|alsa_output.pci-0000_00_1f.3|/org/freedesktop/NetworkManager|Gjs_ui_messageTray|session-2.scope", obj, "|")
      for (i = 0; i < n; i++) {
        r = rand()
        p = r < 0.025 ? 3 : r < 0.029 ? 2 : r < 0.030 ? 1 : r < 0.13 ? 4 : r < 0.28 ? 5 : r < 0.88 ? 6 : 7
        printf "<%d>%s %s: state changed (%d -> %d) after %d ms\n", 8 + p, (p <= 3 ? "error:" : p == 4 ? "warning:" : "info:"), obj[1 + int(rand() * 6)], int(rand() * 9), int(rand() * 9), int(rand() * 5000)
      }
    }' >"$scratch/lines.txt"
    inside logger --prio-prefix -t "${tags[$i]}" <"$scratch/lines.txt"
  done
  written=$target
  inside journalctl --sync 2>/dev/null || sleep 2
}

# timer ARGS...: velm_spawn_timer inside the container; prints its table.
timer() { inside /usr/local/lib/velm-bench/velm_spawn_timer "$@"; }
field() { awk -F'\t' -v label="$2" -v col="$3" 'NR == 1 { for (i = 1; i <= NF; i++) idx[$i] = i; next } $1 == label { print $idx[col] }' "$1"; }

snapshot_rows() {
  local size="$1" out="$scratch/snapshot-$1.tsv" entries critical
  entries="$(inside /usr/bin/journalctl --since=-24h --no-pager -q -o cat | wc -l)"
  critical="$(inside /usr/bin/journalctl --since=-24h -p 0..3 --no-pager --output=short-monotonic | wc -l)"
  note "snapshot with $entries journal entries in the last 24 h ($critical at priority 0..3): $runs runs each"
  timer --runs "$runs" --warmup 2 \
    health /usr/bin/velm-health-agent health :: \
    own /usr/bin/env PATH=/var/empty /usr/bin/velm-health-agent health :: \
    journalctl /usr/bin/journalctl --since=-24h -p 0..3 --no-pager --output=short-monotonic :: \
    coredumpctl /usr/bin/coredumpctl --since=-24h --no-pager --no-legend :: \
    failed /usr/bin/systemctl --failed --no-legend --plain :: \
    ufw /usr/bin/systemctl is-active --quiet ufw.service :: \
    nftables /usr/bin/systemctl is-active --quiet nftables.service :: \
    unattended /usr/bin/systemctl is-enabled --quiet unattended-upgrades.service :: \
    aptdaily /usr/bin/systemctl is-enabled --quiet apt-daily-upgrade.timer >"$out"
  local total own programs=""
  total="$(awk -v a="$(field "$out" health own_cpu_median)" -v b="$(field "$out" health children_cpu_median)" 'BEGIN { printf "%.1f", a + b }')"
  own="$(field "$out" own own_cpu_median)"
  last_own="$own"
  for p in journalctl coredumpctl failed ufw nftables unattended aptdaily; do
    local cpu
    cpu="$(awk -v a="$(field "$out" "$p" own_cpu_median)" -v b="$(field "$out" "$p" children_cpu_median)" 'BEGIN { printf "%.1f", a + b }')"
    case "$p" in
      failed) p="systemctl --failed" ;; ufw) p="systemctl is-active ufw" ;;
      nftables) p="systemctl is-active nftables" ;; unattended) p="systemctl is-enabled unattended-upgrades" ;;
      aptdaily) p="systemctl is-enabled apt-daily-upgrade.timer" ;;
    esac
    programs+="${programs:+; }$p $cpu ms"
  done
  row "desktop, $entries journal entries ($critical at priority 0..3): one \`health\` snapshot" \
    "$total ms CPU with children; agent's own share $own ms ($(calc "$total / $own")×)" "—" \
    "median of $runs runs inside the booted container (velm_spawn_timer: own CPU from schedstat, children from wait4); own share: PATH without the programs"
  row "desktop, $entries journal entries: each program alone" "$programs" "—" \
    "median CPU of $runs runs of each, with the snapshot's arguments; systemd's own work answering systemctl is not counted"
}

# ---------------------------------------------------------------------------------------------
# The service: the three units side by side, each enrolled at its start, then a window of
# service_seconds that holds exactly service_seconds / poll cycle starts.
unit_cpu() {  # unit_cpu UNIT -> "TICKS OWN_NS": the main process with its reaped children; own
  local pid
  pid="$(inside systemctl show -p MainPID --value "$1")"
  inside sh -c "awk '{ sub(/^.*\\) /, \"\"); print \$12 + \$13 + \$14 + \$15 }' /proc/$pid/stat; cut -d' ' -f1 /proc/$pid/schedstat" | paste -sd' '
}

service_rows() {
  local cycles=$((service_seconds / poll)) v before after tick
  tick="$(getconf CLK_TCK)"
  note "service: ${variants[*]} side by side for $service_seconds s ($cycles cycles)"
  inside systemctl start "${variants[@]/#/velm-bench-}"
  sleep 7  # start-up, enrollment and the first cycle are not part of the window
  declare -A start_cpu
  for v in "${variants[@]}"; do start_cpu[$v]="$(unit_cpu "velm-bench-$v.service")"; done
  sleep "$service_seconds"
  local default_cycle=""
  for v in "${variants[@]}"; do
    after="$(unit_cpu "velm-bench-$v.service")"
    before="${start_cpu[$v]}"
    local per_cycle own_cycle heartbeats goal="—"
    per_cycle="$(awk -v a="$before" -v b="$after" -v t="$tick" -v n="$cycles" 'BEGIN { split(a, x, " "); split(b, y, " "); printf "%.1f", (y[1] - x[1]) * 1000 / t / n }')"
    own_cycle="$(awk -v a="$before" -v b="$after" -v n="$cycles" 'BEGIN { split(a, x, " "); split(b, y, " "); printf "%.2f", (y[2] - x[2]) / 1e6 / n }')"
    [[ "$v" == default ]] && default_cycle="$per_cycle"
    if [[ "$v" == hb300 ]]; then
      goal="≤ 4 × own share of a snapshot ($(calc "4 * $last_own") ms): $(verdict "$per_cycle" "$(calc "4 * $last_own")")"
    fi
    row "desktop service, ${variant_label[$v]}" \
      "$per_cycle ms CPU per 15 s cycle with children ($(calc "$per_cycle / $last_own")× the snapshot's own share; $(awk -v c="$per_cycle" 'BEGIN { printf "%.2f", 100 * c / 15000 }')% of a core; agent alone $own_cycle ms; default rhythm $default_cycle ms)" \
      "$goal" "the unit's main process (utime+stime+cutime+cstime of /proc/PID/stat) over $service_seconds s = $cycles cycles, three units side by side"
  done
  inside systemctl stop "${variants[@]/#/velm-bench-}" 2>/dev/null || true
}

for size in $sizes; do
  note "journal: writing up to $size entries"
  fill_to "$size"
  snapshot_rows "$size"
done
[[ "$service_seconds" -gt 0 ]] && service_rows

echo
echo "velm-health-agent on a booted bookworm (systemd $(inside systemctl --version | awk 'NR == 1 { print $2 }')) on $(uname -n), $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg), $(date -u +%Y-%m-%dT%H:%M:%SZ)"
echo
echo "| what | figure | goal | method |"
echo "|---|---|---|---|"
printf '%s\n' "${rows[@]}"
