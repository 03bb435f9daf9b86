#!/usr/bin/env bash
# Usage: under_systemd_test.sh BUILD_DIR
#
# The agent removing its own package under a real systemd. Boots a Debian with systemd-nspawn (an
# overlay over the base system at $VELM_NSPAWN_BASE, default /var/tmp/velm-nspawn/rootfs, which
# stays untouched; no network but the container's own loopback), installs the package built from
# BUILD_DIR, and enrolls the agent with the development server, which listens on the container's
# loopback. Then, each time on the server's signed REMOVE_PACKAGE velm-health-agent (allowlisted):
#   - the removal: the agent posts its result and records the command before it stops, and the
#     waiter that the prerm leaves behind finishes;
#   - the package installed again after that removal: its agent runs;
#   - a purge by the administrator while the agent's result is still being posted: nothing is cut,
#     and the waiter removes what the agent recorded after the purge.
# The server holds each result for a few seconds after the agent's apt-get has ended, so a stop
# that comes too early shows. Skipped without a base system or systemd-nspawn.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/packaging/sandbox.sh
source "$here/sandbox.sh"
# shellcheck source=scripts/lib/dev-server.sh
source "$here/../../scripts/lib/dev-server.sh"
sandbox_enter "$@"
[[ $# -eq 1 ]] || fail "usage: under_systemd_test.sh BUILD_DIR"
base=${VELM_NSPAWN_BASE:-/var/tmp/velm-nspawn/rootfs}
[[ -x $base/lib/systemd/systemd && -x $base/usr/bin/apt-get ]] ||
  skip "no base system with systemd at $base"
command -v systemd-nspawn >/dev/null || skip "systemd-nspawn is missing (package systemd-container)"
server_bin=$1/tools/dev-server/velm-dev-server
[[ -x $server_bin ]] || fail "no development server at $server_bin"

sandbox_overlay "$base"
deb=$(bash "$here/../../scripts/build-deb.sh" "$1" "$SB/root")
name=${deb##*/}
version=$(dpkg-deb -f "$deb" Version)
unit=velm-health-agent.service
log=$SB_WORK/container.log
# The daily jobs of apt and dpkg would take the dpkg lock from the agent's and the test's apt-get.
rm -f "$SB"/etc/systemd/system/timers.target.wants/{apt-daily,apt-daily-upgrade,dpkg-db-backup}.timer
container_boot "velm-packaging-$$"
# A failure shows what the container's systemd did with the agent and the waiters.
# shellcheck disable=SC2016  # expanded at exit
at_exit '[[ $SB_STATUS == 0 || $SB_STATUS == 77 ]] || in_container journalctl --no-pager \
  -o short-monotonic -u "$unit" -u "velm-health-agent-removal-*" >&2 || true'

# Runs a command in the container; its output goes to a log that a failure shows.
run() { in_container sh -c "cd /root && $*" >>"$log" 2>&1 || fail "$*: $(tail -n 20 "$log")"; }
dpkg_state() {
  # shellcheck disable=SC2016  # dpkg-query's own ${field} syntax
  in_container dpkg-query -W -f='${db:Status-Abbrev}${Version}' velm-health-agent 2>/dev/null || true
}
property() { in_container systemctl show --property="$1" --value "$unit"; }
clock() { echo "$EPOCHREALTIME"; }
since() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f s", b - a }'; }
# Waits up to $1 seconds until the command after $2 (what is awaited) succeeds.
wait_for() {
  local seconds=$1 what=$2 deadline
  shift 2
  deadline=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || fail "gave up waiting $seconds s for $what"
    sleep 0.1
  done
}

echo "== the development server on the container's loopback"
# Only the network name space is the container's: the server and its files stay on this machine.
nsenter -t "$LEADER" -n "$server_bin" --listen 127.0.0.1:0 --state-dir "$SB_WORK/dev-server" \
  --auto-claim >"$SB_WORK/server.out" 2>"$SB_WORK/server.log" &
server=$!
# shellcheck disable=SC2016  # expanded at exit
at_exit 'kill -CONT "$server" 2>/dev/null; kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true'
fact() { sed -n "s/^$1=//p" "$SB_WORK/server.out"; }
wait_for 10 "the development server" grep -qs '^state_dir=' "$SB_WORK/server.out"
api_url=$(fact api_url)
admin() {
  # shellcheck disable=SC2016  # expanded by that bash
  nsenter -t "$LEADER" -n bash -c 'source "$0"; dev_server_admin "$@"' \
    "$here/../../scripts/lib/dev-server.sh" "$api_url" "$(fact admin_token)" "$@"
}
# Prints what the server knows of the single device: FIELD, or the status of command $2's result.
device() {
  admin GET /admin/devices | python3 -c '
import json, sys
devices = json.load(sys.stdin)["devices"] or []
if len(devices) == 1:
    d = devices[0]
    if sys.argv[1] == "result":
        print(" ".join(r["status"] for r in d["results"] or [] if r["command_id"] == sys.argv[2]))
    else:
        print(d[sys.argv[1]])' "$@"
}

echo "== apt-get install ./$name, the agent enrolls"
mkdir -p "$SB/etc/velm-corvane"
cat >"$SB/etc/velm-corvane/agent.json" <<EOF
{"api_url": "$api_url", "server_public_key_b64": "$(fact public_key)",
 "allowed_packages": ["velm-health-agent"], "poll_seconds": 5}
EOF
run apt-get install -y "./$name"
[[ $(dpkg_state) == "ii $version" ]] || fail "dpkg state '$(dpkg_state)'"
heartbeats() { [[ $(device heartbeat_count) -ge $1 ]]; }
wait_for 30 "the agent's first heartbeat" heartbeats 1
device_id=$(device device_id)

echo "== systemctl status shows the last cycle; report and poll-now reach the service"
status_line() { [[ $(property StatusText) =~ ^last\ cycle\ [0-9:]{8}:\ heartbeat\ ok,\ poll\ ok,\ [0-9]+\ commands?.*\;\ next\ [0-9:]{8}$ ]]; }
wait_for 15 "the status line of a cycle" status_line
[[ $(property Type) == exec && $(property NotifyAccess) == main ]] ||
  fail "the unit's type is $(property Type), its notify access $(property NotifyAccess)"
report=$(in_container velm-health-agent report) || fail "report exited $?: $report"
[[ $report == *'"service": "running"'* && $report == *'"heartbeat": "ok"'* ]] || fail "report: $report"
[[ $(in_container stat -c %a /run/velm-corvane/status.json) == 640 ]] || fail "status.json mode"
beats=$(device heartbeat_count)
t0=$(clock)
in_container velm-health-agent poll-now >>"$log" 2>&1 || fail "poll-now: $(tail -n 3 "$log")"
wait_for 3 "the cycle poll-now asked for" heartbeats $((beats + 1))
echo "poll-now: a heartbeat after $(since "$t0" "$(clock)")"

# Sends REMOVE_PACKAGE velm-health-agent and sees it through, the server holding the result while
# the agent's apt-get runs and for 3 s after it (and after the command given as arguments, run
# once that apt-get has ended). Prints the times.
remove_self() {
  local main cmd t0 t_apt t_end t_release t_result t_stop t_waiter
  main=$(property MainPID)
  [[ $main != 0 ]] || fail "the agent is not running"
  cmd=$(admin POST /admin/commands \
    "{\"device_id\":\"$device_id\",\"action\":\"REMOVE_PACKAGE\",\"package_name\":\"velm-health-agent\"}" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')
  t0=$(clock)
  wait_for 30 "the agent's apt-get" in_container pgrep -x -P "$main" apt-get
  t_apt=$(clock)
  kill -STOP "$server"
  apt_ended() { ! in_container pgrep -x -P "$main" apt-get; }
  wait_for 120 "the end of the agent's apt-get" apt_ended
  t_end=$(clock)
  [[ $(dpkg_state) == "rc $version" ]] || fail "after the agent's apt-get: dpkg state '$(dpkg_state)'"
  [[ $# -eq 0 ]] || run "$@"
  sleep 3
  [[ $(property ActiveState) == active && $(property MainPID) == "$main" ]] ||
    fail "the agent was stopped while its result was still being posted"
  kill -CONT "$server"
  t_release=$(clock)
  posted() { [[ -n $(device result "$cmd") ]]; }
  wait_for 40 "the result" posted
  t_result=$(clock)
  [[ $(device result "$cmd") == success ]] || fail "result '$(device result "$cmd")'"
  stopped() { [[ $(property ActiveState) != active ]]; }
  # A stop may wait out wait-idle's 45 s grace, now and then twice: when it finds the agent running
  # a program right after the record (the next cycle's health probes), it awaits that program's
  # record too, which never comes.
  wait_for 150 "the agent's stop" stopped
  t_stop=$(clock)
  # The waiter's last step removes its files; its unit then ends.
  waiter_done() {
    [[ -z $(compgen -G "$SB/run/velm-health-agent-removal.*") ]] &&
      [[ -z $(in_container systemctl list-units --all --no-legend "velm-health-agent-removal-$main.service") ]]
  }
  wait_for 60 "the waiter's end" waiter_done
  t_waiter=$(clock)
  journal=$(in_container journalctl --no-pager -o cat -u "velm-health-agent-removal-$main.service")
  grep -q 'Deactivated successfully' <<<"$journal" ||
    fail "the waiter did not end well: ${journal:-velm-health-agent-removal-$main.service never ran}"
  echo "   apt-get started $(since "$t0" "$t_apt") after the command was queued and ran" \
    "$(since "$t_apt" "$t_end"); the result was held $(since "$t_end" "$t_release") after it and" \
    "posted $(since "$t_release" "$t_result") after its release; the agent stopped" \
    "$(since "$t_result" "$t_stop") after that, the waiter ended $(since "$t_stop" "$t_waiter") later"
  removed_command=$cmd
}

echo "== the agent removes its own package"
remove_self
in_container grep -q "\"$removed_command\"" /var/lib/velm-corvane/completed-commands.json ||
  fail "the agent stopped before it recorded the command"
[[ -f $SB/var/lib/velm-corvane/device-key.json && -f $SB/etc/velm-corvane/agent.json ]] ||
  fail "the removal must keep the state and the configuration"
[[ $(readlink "$SB/etc/systemd/system/$unit") == /dev/null ]] || fail "removed unit not masked"

echo "== apt-get install ./$name again: the agent runs"
before=$(device heartbeat_count)
run apt-get install -y "./$name"
[[ $(dpkg_state) == "ii $version" ]] || fail "dpkg state '$(dpkg_state)'"
[[ $(in_container systemctl is-enabled "$unit") == enabled ]] || fail "not enabled"
[[ $(property ActiveState) == active ]] || fail "installed again, the agent is $(property ActiveState)"
wait_for 30 "a heartbeat of the agent installed again" heartbeats $((before + 1))

echo "== the agent removes its own package; the administrator purges it while the result is posted"
remove_self apt-get purge -y velm-health-agent
[[ -z $(dpkg_state) ]] || fail "still known to dpkg after purge: '$(dpkg_state)'"
[[ ! -e $SB/var/lib/velm-corvane ]] ||
  fail "what the agent recorded after the purge is left: $(ls -A "$SB/var/lib/velm-corvane")"
[[ ! -e $SB/etc/velm-corvane/agent.json ]] || fail "purge left the configuration"

echo "PASS"
