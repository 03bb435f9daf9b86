#!/usr/bin/env bash
# Usage: clean_install_test.sh BUILD_DIR
#
# Installs the package built from BUILD_DIR with `apt-get install ./velm-health-agent_..._amd64.deb`
# on a clean Debian (an overlay over the base system at $VELM_FRESH_BASE, default
# /var/tmp/velm-fresh/rootfs, which stays untouched), runs the installed agent, and purges it.
# Its dependencies come from the Debian archive, so the test shows Depends is complete. Skipped when
# there is no base system.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/packaging/sandbox.sh
source "$here/sandbox.sh"
sandbox_enter "$@"
[[ $# -eq 1 ]] || fail "usage: clean_install_test.sh BUILD_DIR"
base=${VELM_FRESH_BASE:-/var/tmp/velm-fresh/rootfs}
[[ -x $base/bin/bash ]] || skip "no clean base system at $base"

sandbox_make "$base"
cp /etc/resolv.conf "$SB/etc/resolv.conf"
deb=$(bash "$here/../../scripts/build-deb.sh" "$1" "$SB/root")
name=${deb##*/}
version=$(dpkg-deb -f "$deb" Version)
log=$SB_WORK/apt.log
apt() { in_sandbox sh -c "cd /root && $*" >>"$log" 2>&1 || fail "$*: $(tail -n 20 "$log")"; }

echo "== apt-get install ./$name"
apt apt-get update -qq
apt apt-get install -y "./$name"
[[ $(in_sandbox velm-health-agent version) == "$version" ]] || fail "the installed agent does not run"
[[ $(dpkg_state) == "ii $version" ]] || fail "dpkg state '$(dpkg_state)'"
[[ -L $SB/etc/systemd/system/multi-user.target.wants/velm-health-agent.service ]] ||
  fail "unit not enabled"
[[ $(stat -c %a "$SB/var/lib/velm-corvane") == 700 ]] || fail "state directory mode"

echo "== apt-get purge"
mkdir -p "$SB/etc/velm-corvane"
echo '{"api_url":"https://m.example","device_secret":"s"}' >"$SB/etc/velm-corvane/agent.json"
echo '{}' >"$SB/var/lib/velm-corvane/device-key.json"
apt apt-get purge -y velm-health-agent
[[ -z $(dpkg_state) ]] || fail "still known to dpkg after purge: '$(dpkg_state)'"
[[ -z $(in_sandbox dpkg --audit) ]] || fail "dpkg --audit: $(in_sandbox dpkg --audit)"
left=()
while read -r path; do
  path=${path#.}
  [[ -e $SB$path && ! -d $SB$path ]] && left+=("$path")
done < <(dpkg-deb --fsys-tarfile "$deb" | tar -t)
for path in /var/lib/velm-corvane /etc/velm-corvane /etc/systemd/system/multi-user.target.wants/velm-health-agent.service; do
  [[ -e $SB$path || -L $SB$path ]] && left+=("$path")
done
[[ ${#left[@]} -eq 0 ]] || fail "purge left ${left[*]}"

echo "PASS"
