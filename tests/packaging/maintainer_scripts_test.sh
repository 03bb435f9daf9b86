#!/usr/bin/env bash
# Usage: maintainer_scripts_test.sh BUILD_DIR
#
# Builds the package from BUILD_DIR and checks it with lintian (no errors, no warnings) and its
# binary for the distribution's hardening (PIE, full RELRO, stack protector, fortify). Takes it
# through install, an administrator's upgrade, the agent's own upgrade and removal, removal and
# purge with the real dpkg and apt-get, in a throw-away copy of this machine's root with a
# systemctl that stops the service as the installed unit says (sandbox.sh). Then runs wait-idle,
# the unit's ExecStop, against stand-in agent processes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/packaging/sandbox.sh
source "$here/sandbox.sh"
sandbox_enter "$@"
[[ $# -eq 1 ]] || fail "usage: maintainer_scripts_test.sh BUILD_DIR"

sandbox_make /
fake_systemd
# A machine the package was never on, whatever this one has (only the throw-away layer changes).
rm -rf "$SB/var/lib/velm-corvane" "$SB/etc/velm-corvane"
deb=$(bash "$here/../../scripts/build-deb.sh" "$1" "$SB/tmp")
version=$(dpkg-deb -f "$deb" Version)
unit=velm-health-agent.service
wants=$SB/etc/systemd/system/multi-user.target.wants/$unit
calls=$SB/run/fake-systemd/calls
store=/var/lib/velm-corvane/completed-commands.json

# The same package under another version, as an upgrade would bring it.
repack() {
  local dir=$SB_WORK/repack-$1
  dpkg-deb -R "$deb" "$dir"
  sed -i "s/^Version: .*/Version: $1/" "$dir/DEBIAN/control"
  dpkg-deb --root-owner-group -b "$dir" "$SB/tmp/velm-health-agent_$1.deb" >/dev/null
}

# A stand-in for the distribution's desktop package, which the reinstall action installs in the
# same apt-get run. It depends on the agent, so dpkg configures it after the agent, and its
# postinst writes output, as real ones do.
make_desktop() {
  local dir=$SB_WORK/desktop
  mkdir -p "$dir/DEBIAN"
  cat >"$dir/DEBIAN/control" <<CONTROL
Package: velm-corvane-desktop
Version: $1
Architecture: all
Maintainer: Test <test@example.org>
Depends: velm-health-agent
Description: stand-in desktop package
CONTROL
  printf '#!/bin/sh\nsleep 1\nfor i in 1 2 3 4 5; do echo "configuring desktop, step $i"; done\n' \
    >"$dir/DEBIAN/postinst"
  chmod 755 "$dir/DEBIAN/postinst"
  dpkg-deb --root-owner-group -b "$dir" "$SB/tmp/velm-corvane-desktop_$1_all.deb" >/dev/null
}

# Some process stands in for the running service's main process.
set_main() { echo "$1" >"$SB/run/fake-systemd/mainpid"; }
start_bystander() {
  { in_sandbox sh -c 'echo $$ >/run/fake-systemd/mainpid; exec sleep 300'; } 2>/dev/null &
  until [[ -s $SB/run/fake-systemd/mainpid && $(cat "$SB/run/fake-systemd/mainpid") != 0 ]]; do
    sleep 0.1
  done
}

# Runs apt-get as the agent does: a child whose outcome it reports before recording the command
# (replacing the store), then idles for $1 seconds. This stand-in reads apt-get's output through a
# pipe it reads itself, stricter than the agent (whose reader outlives it): stopped while apt-get runs, it
# would take apt-get and dpkg with it, so any stop that comes too early shows as broken packages.
as_agent() {
  local idle=$1
  shift
  rm -f "$SB/tmp/agent-apt.rc"
  { timeout 120 chroot "$SB" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
    sh -c 'echo $$ >/run/fake-systemd/mainpid; echo $$ >/tmp/agent.pid
    idle=$1 store=$2; shift 2
    out=$(apt-get -y --no-install-recommends "$@" 2>&1); rc=$?
    printf "%s\n" "$out" >/tmp/agent-apt.out; echo $rc >/tmp/agent-apt.rc
    mkdir -p "${store%/*}"; echo recorded >"$store.tmp"; mv "$store.tmp" "$store"
    echo recorded >>/run/fake-systemd/calls
    exec sleep "$idle"' agent "$idle" "$store" "$@"; } 2>/dev/null || true
  sleep 1  # an apt-get orphaned by a stopped agent would still be running
  [[ -f $SB/tmp/agent-apt.rc ]] ||
    fail "agent stopped during its own apt-get $1; dpkg: '$(dpkg_state)' $(in_sandbox dpkg --audit); calls: $(paste -sd, "$calls")"
  [[ $(cat "$SB/tmp/agent-apt.rc") == 0 ]] || fail "agent's apt-get $1: $(cat "$SB/tmp/agent-apt.out")"
}

# dpkg's chatter goes to a log that a failure shows.
run_dpkg() {
  in_sandbox dpkg "$@" >>"$SB_WORK/dpkg.log" 2>&1 || fail "dpkg $*: $(tail -n 20 "$SB_WORK/dpkg.log")"
}

expect_state() {
  local got
  got=$(dpkg_state)
  [[ $got == "$1" ]] || fail "$2: dpkg state '$got', want '$1'"
  [[ -z $(in_sandbox dpkg --audit) ]] || fail "$2: dpkg --audit: $(in_sandbox dpkg --audit)"
}

expect_actions() {
  local got
  got=$(service_actions)
  [[ $got == "$1" ]] || fail "$2: service actions were
$got
want
$1"
}

echo "== lintian"
command -v lintian >/dev/null || fail "lintian is missing (scripts/install-deps.sh installs it)"
report=$(lintian --fail-on error,warning "$deb" 2>&1) || fail "lintian: $report"

echo "== hardening of the packaged binary"
mkdir "$SB_WORK/unpacked"
dpkg-deb -x "$deb" "$SB_WORK/unpacked"
missing=$(bash "$here/../../scripts/check-hardening.sh" \
  "$SB_WORK/unpacked/usr/bin/velm-health-agent" 2>&1) || fail "hardening: $missing"

echo "== install"
run_dpkg -i "/tmp/${deb##*/}"
expect_state "ii $version" install
expect_actions "systemctl --quiet --system start $unit" install
[[ -L $wants ]] || fail "install: unit not enabled"
[[ $(stat -c '%a %U %G' "$SB/var/lib/velm-corvane") == "700 root root" ]] ||
  fail "state directory: $(stat -c '%a %U %G' "$SB/var/lib/velm-corvane")"
grep -qx 'KillMode=process' "$SB/lib/systemd/system/$unit" ||
  fail "the unit must stop only the agent, not the apt-get it runs (KillMode=process)"
in_sandbox systemd-analyze verify --man=no "/lib/systemd/system/$unit" ||
  fail "systemd-analyze verify"

echo "== upgrade by an administrator: the agent restarts, dpkg does not wait for it"
repack 0.8.6
start_bystander
bystander=$(cat "$SB/run/fake-systemd/mainpid")
: >"$calls"
run_dpkg -i /tmp/velm-health-agent_0.8.6.deb
expect_state "ii 0.8.6" "administrator's upgrade"
expect_actions "systemctl --no-block try-restart $unit" "administrator's upgrade"
wait 2>/dev/null || true
grep -qx "killed $bystander" "$calls" || fail "administrator's upgrade: agent not restarted"

echo "== upgrade by the agent itself: dpkg finishes, then the agent restarts"
repack 0.8.7
make_desktop 0.8.7
: >"$calls"
as_agent 30 install /tmp/velm-corvane-desktop_0.8.7_all.deb /tmp/velm-health-agent_0.8.7.deb
agent=$(cat "$SB/tmp/agent.pid")
expect_state "ii 0.8.7" "agent's own upgrade"
[[ $(in_sandbox dpkg-query -W -f='${db:Status-Abbrev}' velm-corvane-desktop) == "ii " ]] ||
  fail "desktop package not configured"
expect_actions "systemctl --no-block try-restart $unit" "agent's own upgrade"
[[ $(grep -E '^(recorded|killed)' "$calls" | paste -sd,) == "recorded,killed $agent" ]] ||
  fail "the agent must restart after its apt-get and its record: $(paste -sd, "$calls")"

echo "== removal by the agent itself: stopped once its apt-get has ended and the command is recorded"
mkdir -p "$SB/etc/velm-corvane"
for f in device-key.json completed-commands.json enrolled; do echo x >"$SB/var/lib/velm-corvane/$f"; done
echo '{"api_url":"https://m.example"}' >"$SB/etc/velm-corvane/agent.json"
echo 1.4.2 >"$SB/etc/velm-corvane/release"
: >"$calls"
as_agent 30 remove velm-corvane-desktop velm-health-agent
agent=$(cat "$SB/tmp/agent.pid")
expect_state "rc 0.8.7" "agent's own removal"
expect_actions "systemctl stop $unit" "agent's own removal"
[[ $(grep -E '^(recorded|killed)' "$calls" | paste -sd,) == "recorded,killed $agent" ]] ||
  fail "the agent must stop after its apt-get and its record: $(paste -sd, "$calls")"
[[ -f $SB/var/lib/velm-corvane/device-key.json && -f $SB/etc/velm-corvane/agent.json ]] ||
  fail "removal must keep the state and the configuration"
[[ $(readlink "$SB/etc/systemd/system/$unit") == /dev/null ]] || fail "removed unit not masked"
# Once dpkg has removed the unit file, the stop ends the agent's whole control group: the waiter
# must not be in it.
grep -q "^systemd-run .*--unit=velm-health-agent-removal-$agent " "$calls" ||
  fail "the waiter must run in a transient unit of its own: $(paste -sd, "$calls")"
waiter_files() { compgen -G "$SB/run/velm-health-agent-removal.*" || true; }
for _ in $(seq 50); do [[ -z $(waiter_files) ]] && break; sleep 0.1; done
[[ -z $(waiter_files) ]] || fail "the waiter left $(waiter_files)"

echo "== installed again after a removal: the agent starts as on a first installation"
: >"$calls"
run_dpkg -i "/tmp/${deb##*/}"
expect_state "ii $version" "installed again after a removal"
expect_actions "systemctl --quiet --system start $unit" "installed again after a removal"

echo "== purge by the agent itself: stopped, and what it recorded after the purge is gone"
# The configuration left by the removal lacks the server key: the reinstallation shows it and
# succeeds all the same.
run_dpkg -i "/tmp/${deb##*/}"
grep -q '^/etc/velm-corvane/agent.json: error: server_public_key_b64 is not set' "$SB_WORK/dpkg.log" ||
  fail "postinst did not show the configuration's problems: $(tail -n 5 "$SB_WORK/dpkg.log")"
: >"$calls"
as_agent 30 purge velm-health-agent
agent=$(cat "$SB/tmp/agent.pid")
expect_state "" "agent's own purge"
[[ $(grep -E '^(recorded|killed)' "$calls" | paste -sd,) == "recorded,killed $agent" ]] ||
  fail "the agent must stop after its purge and its record: $(paste -sd, "$calls")"
for _ in $(seq 50); do [[ -e $SB/var/lib/velm-corvane ]] || break; sleep 0.1; done
[[ ! -e $SB/var/lib/velm-corvane ]] || fail "the agent's purge left $(ls -A "$SB/var/lib/velm-corvane")"

echo "== removal by an administrator stops the agent; purge removes its files"
run_dpkg -i "/tmp/${deb##*/}"
start_bystander
: >"$calls"
run_dpkg -r velm-health-agent
expect_actions "systemctl stop $unit" "administrator's removal"
wait 2>/dev/null || true
run_dpkg -P velm-health-agent
expect_state "" purge
[[ ! -e $SB/var/lib/velm-corvane ]] || fail "purge left $(ls -A "$SB/var/lib/velm-corvane")"
[[ ! -e $SB/etc/velm-corvane/agent.json ]] || fail "purge left the configuration"
[[ -f $SB/etc/velm-corvane/release ]] || fail "purge removed the distribution's release file"
[[ ! -L $wants && ! -L $SB/etc/systemd/system/$unit ]] || fail "purge left unit links"

echo "== no running systemd (chroot, image build): enabled, nothing started"
rm -r "$SB/run/systemd/system"
set_main 0
: >"$calls"
run_dpkg -i "/tmp/${deb##*/}"
run_dpkg -i /tmp/velm-health-agent_0.8.6.deb
expect_state "ii 0.8.6" "without systemd"
expect_actions "" "without systemd"
[[ -L $wants ]] || fail "without systemd: unit not enabled"
mkdir -p "$SB/run/systemd/system"

echo "== wait-idle: a stop waits for the agent's program and record, then freezes the agent"
cp "$here/../../packaging/wait-idle" "$SB/tmp/wait-idle"
# A stand-in agent: runs programs of $1 seconds each, $2 of them back to back; after each one it
# waits $3 seconds (posting the result) and then replaces the store ($3 empty: never records).
# Then it idles. It notes each step in the call log. With $4 "purge", each program removes the
# store at its end, as a purge does.
start_agent() {
  : >"$calls"
  echo old >"$SB$store"
  rm -f "$SB/run/fake-systemd/program"
  { in_sandbox sh -c 'echo $$ >/run/fake-systemd/mainpid
    for i in $(seq "$2"); do
      sh -c "echo \$\$ >/run/fake-systemd/program; sleep $1; [ -z \"$5\" ] || rm \"$4\"
        echo ended $i >>/run/fake-systemd/calls"
      if [ -n "$3" ]; then
        sleep "$3"; echo "$i" >"$4.tmp"; mv "$4.tmp" "$4"; echo "recorded $i" >>/run/fake-systemd/calls
      fi
    done
    exec sleep 300' agent "$1" "$2" "$3" "$store" "${4:-}"; } 2>/dev/null &
  # The stop begins while a program runs.
  until [[ -s $SB/run/fake-systemd/program ]]; do sleep 0.05; done
  agent=$(cat "$SB/run/fake-systemd/mainpid")
}
# Runs wait-idle as the unit's ExecStop, then checks what it left: the agent frozen, no program.
wait_idle() {
  timeout 60 chroot "$SB" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    sh /tmp/wait-idle "$agent" "$store" "$1" || fail "wait-idle exit status $?"
  [[ $(awk '{print $3}' "/proc/$agent/stat") == T ]] || fail "wait-idle left the agent running"
  ! grep -qs "^PPid:[[:space:]]*$agent\$" /proc/[0-9]*/status || fail "wait-idle left a program running"
  echo "stop" >>"$calls"
}
stop_agent() {
  kill -TERM "$agent"
  kill -CONT "$agent"
  wait 2>/dev/null || true
}
events() { paste -sd, "$calls"; }

start_agent 2 1 1
wait_idle 30
[[ $(events) == "ended 1,recorded 1,stop" ]] || fail "stop before the program's end and record: $(events)"
stop_agent

start_agent 1 1 ""
wait_idle 2
[[ $(events) == "ended 1,stop" ]] || fail "no record: stop after the grace: $(events)"
stop_agent

# The store removed by a purge beside the agent is no record: the outcome is still being posted.
start_agent 1 1 3 purge
wait_idle 30
[[ $(events) == "ended 1,recorded 1,stop" ]] || fail "store removed by a purge: $(events)"
stop_agent

# Programs back to back: the stop falls after a record, before or after the next program, never
# while one runs.
start_agent 1 3 0
wait_idle 30
case $(events) in
"ended 1,recorded 1,stop" | "ended 1,recorded 1,ended 2,recorded 2,stop" | \
  "ended 1,recorded 1,ended 2,recorded 2,ended 3,recorded 3,stop") ;;
*) fail "programs back to back: $(events)" ;;
esac
stop_agent

timeout 5 chroot "$SB" sh /tmp/wait-idle "" "$store" || fail "the agent ended by itself: no wait"

echo "PASS"
