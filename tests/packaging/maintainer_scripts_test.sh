#!/usr/bin/env bash
# Usage: maintainer_scripts_test.sh BUILD_DIR
#
# Builds the package from BUILD_DIR and checks it with lintian (no errors, no warnings). Takes it
# through install, an administrator's upgrade, the agent's own upgrade and removal, removal and
# purge with the real dpkg and apt-get, in a throw-away copy of this machine's root with a
# recording systemctl (sandbox.sh). Then runs restart-when-idle against stand-in agent processes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/packaging/sandbox.sh
source "$here/sandbox.sh"
sandbox_enter "$@"
[[ $# -eq 1 ]] || fail "usage: maintainer_scripts_test.sh BUILD_DIR"

sandbox_make /
fake_systemd
deb=$(bash "$here/../../scripts/build-deb.sh" "$1" "$SB/tmp")
version=$(dpkg-deb -f "$deb" Version)
unit=velm-health-agent.service
wants=$SB/etc/systemd/system/multi-user.target.wants/$unit
calls=$SB/run/fake-systemd/calls
helper_call="/usr/libexec/velm-health-agent/restart-when-idle"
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

# Runs apt-get as the agent does: a child whose output the agent reads through a pipe. A
# restart of the service now would end this reader, and apt-get and dpkg with it.
as_agent() {
  rm -f "$SB/tmp/agent-apt.rc"
  in_sandbox sh -c 'echo $$ >/run/fake-systemd/mainpid
    out=$(apt-get -y --no-install-recommends "$@" 2>&1); rc=$?
    printf "%s\n" "$out" >/tmp/agent-apt.out; echo $rc >/tmp/agent-apt.rc' agent "$@" || true
  sleep 1  # an apt-get orphaned by a stopped agent would still be running
  [[ -f $SB/tmp/agent-apt.rc ]] ||
    fail "agent stopped during its own apt-get $1; dpkg: '$(dpkg_state)' $(in_sandbox dpkg --audit)"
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

echo "== upgrade by an administrator: the agent restarts"
repack 0.8.6
start_bystander
: >"$calls"
run_dpkg -i /tmp/velm-health-agent_0.8.6.deb
expect_state "ii 0.8.6" "administrator's upgrade"
expect_actions "systemctl --quiet --system restart $unit" "administrator's upgrade"
wait 2>/dev/null || true

echo "== upgrade by the agent itself: dpkg finishes, the restart waits for the agent"
repack 0.8.7
make_desktop 0.8.7
: >"$calls"
as_agent install /tmp/velm-corvane-desktop_0.8.7_all.deb /tmp/velm-health-agent_0.8.7.deb
[[ $(in_sandbox dpkg-query -W -f='${db:Status-Abbrev}' velm-corvane-desktop) == "ii " ]] ||
  fail "desktop package not configured"
agent=$(cat "$SB/run/fake-systemd/mainpid")
expect_state "ii 0.8.7" "agent's own upgrade"
expect_actions "systemd-run --no-block --quiet --collect --unit=velm-health-agent-upgrade-restart \
--description=Restart velm-health-agent after its own upgrade $helper_call $agent $store" \
  "agent's own upgrade"

echo "== removal by the agent itself: not stopped under its apt-get"
mkdir -p "$SB/etc/velm-corvane"
for f in device-key.json completed-commands.json enrolled; do echo x >"$SB/var/lib/velm-corvane/$f"; done
echo '{"api_url":"https://m.example"}' >"$SB/etc/velm-corvane/agent.json"
echo 1.4.2 >"$SB/etc/velm-corvane/release"
: >"$calls"
as_agent remove velm-corvane-desktop velm-health-agent
expect_state "rc 0.8.7" "agent's own removal"
expect_actions "" "agent's own removal"
[[ -f $SB/var/lib/velm-corvane/device-key.json && -f $SB/etc/velm-corvane/agent.json ]] ||
  fail "removal must keep the state and the configuration"
[[ $(readlink "$SB/etc/systemd/system/$unit") == /dev/null ]] || fail "removed unit not masked"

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

echo "== restart-when-idle"
cp "$here/../../packaging/restart-when-idle" "$SB/tmp/restart-when-idle"
# A stand-in agent: runs a program for $1 seconds, then after $2 seconds (posting the result)
# replaces the store ($2 empty: never), then idles. It notes each step in the call log.
start_agent() {
  : >"$calls"
  echo old >"$SB$store"
  rm -f "$SB/run/fake-systemd/program"
  { in_sandbox sh -c 'echo $$ >/run/fake-systemd/mainpid
    sh -c "echo \$\$ >/run/fake-systemd/program; sleep $1; echo program ended >>/run/fake-systemd/calls"
    if [ -n "$2" ]; then
      sleep "$2"; echo new >"$3.tmp"; mv "$3.tmp" "$3"; echo recorded >>/run/fake-systemd/calls
    fi
    exec sleep 300' agent "$1" "$2" "$store"; } 2>/dev/null &
  # The helper starts while the program still runs, as it does from the postinst.
  until [[ -s $SB/run/fake-systemd/program ]]; do sleep 0.05; done
  agent=$(cat "$SB/run/fake-systemd/mainpid")
}
stop_agent() {
  kill "$(cat "$SB/run/fake-systemd/program")" "$agent" 2>/dev/null || true
  wait 2>/dev/null || true
}
helper() {
  timeout 30 chroot "$SB" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    sh /tmp/restart-when-idle "$(cat "$SB/run/fake-systemd/mainpid")" "$store" "$1"
}
events() { grep -E '^(program ended|recorded)$| restart ' "$calls" | sed 's/^systemctl .* restart .*/restart/' | paste -sd,; }

set_main 0
start_agent 2 1
helper 30 || fail "helper exit status $?"
[[ $(events) == "program ended,recorded,restart" ]] ||
  fail "restart must follow the program's end and the record: $(events)"
stop_agent

start_agent 1 ""
helper 2 || fail "helper exit status $?"
[[ $(events) == "program ended,restart" ]] || fail "no record: restart after the grace: $(events)"
stop_agent

start_agent 3 ""
(sleep 1; set_main 0) &
helper 30 || fail "helper exit status $?"
[[ $(events) != *restart* ]] || fail "service already restarted by someone else: $(events)"
stop_agent

echo "PASS"
