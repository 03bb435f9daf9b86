# Sourced by the packaging tests: a throw-away root in a private mount name space, and checks.
#
#   sandbox_enter "$@"        re-runs the calling script in a private mount name space (once)
#   sandbox_overlay ROOTFS    an overlay over ROOTFS (read-only, never changed) at $SB
#   sandbox_make ROOTFS       that, with /proc, /dev, and fresh /run and /tmp
#   in_sandbox CMD...         runs CMD in it (chroot, clean environment)
#   fake_systemd              replaces systemctl by a recorder that stops like systemd (below)
#   container_boot NAME       boots the overlay with systemd-nspawn instead (below)
#   in_container CMD...       runs CMD in the booted container (clean environment)
#   at_exit CMD               runs CMD when the test ends, before what was set up earlier goes

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# A test without the rights or tools for a sandbox is skipped (ctest: SKIP_RETURN_CODE 77).
skip() {
  echo "SKIP: $*" >&2
  exit 77
}

sandbox_enter() {
  [[ -n ${VELM_PACKAGING_NS:-} ]] && return 0
  [[ $(id -u) -eq 0 ]] || skip "needs root for a mount name space"
  command -v unshare >/dev/null || skip "unshare is missing"
  VELM_PACKAGING_NS=1 exec unshare --mount --propagation private bash "$0" "$@"
}

SB_AT_EXIT=()
at_exit() { SB_AT_EXIT+=("$1"); }
# The commands see the test's exit status in $SB_STATUS.
sandbox_exit() {
  # shellcheck disable=SC2034  # read by the commands
  SB_STATUS=$?
  local i
  for ((i = ${#SB_AT_EXIT[@]} - 1; i >= 0; i--)); do eval "${SB_AT_EXIT[i]}"; done
}
trap sandbox_exit EXIT

sandbox_overlay() {
  local base=$1
  SB_WORK=$(mktemp -d /var/tmp/velm-packaging.XXXXXX)
  # Everything lives on one tmpfs: a lazy unmount drops it all, and nothing is ever deleted
  # file by file (the sandbox has the machine's /dev bound into it).
  # shellcheck disable=SC2016  # expanded at exit
  at_exit 'umount -R -l "$SB_WORK" 2>/dev/null; rmdir "$SB_WORK" 2>/dev/null || true'
  # The upper layer may not sit on another overlay (a fresh machine's root), hence the tmpfs.
  mount -t tmpfs tmpfs "$SB_WORK"
  mkdir -p "$SB_WORK/upper" "$SB_WORK/work" "$SB_WORK/root"
  mount -t overlay overlay \
    -o "lowerdir=$base,upperdir=$SB_WORK/upper,workdir=$SB_WORK/work" "$SB_WORK/root" ||
    skip "overlay mount failed"
  SB=$SB_WORK/root
}

sandbox_make() {
  sandbox_overlay "$1"
  mount -t proc proc "$SB/proc"
  mount --rbind /dev "$SB/dev"
  mount -t tmpfs tmpfs "$SB/run"
  mount -t tmpfs tmpfs "$SB/tmp"
  # A policy that forbids starting services (container images have one) is not this machine's.
  rm -f "$SB/usr/sbin/policy-rc.d"
  # Rebuilding the manual page index after every dpkg run costs seconds and tests nothing here.
  rm -f "$SB/var/lib/man-db/auto-update"
}

in_sandbox() {
  chroot "$SB" /usr/bin/env -i HOME=/root LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
}

# A systemd that is "running" without being there: /run/systemd/system exists, systemctl records
# every call in /run/fake-systemd/calls (one line each) and answers:
#   show --property=MainPID --value   the number in /run/fake-systemd/mainpid (0 when absent)
#   is-active                         true while that number is not 0
#   stop, restart, try-restart        stops that process as systemd stops the installed unit: its
#                                     ExecStop= with $MAINPID, then SIGTERM and SIGCONT to the main
#                                     process alone (KillMode=process), noted as "killed PID";
#                                     with --no-block in the background, detached like systemd's
#   is-enabled, and anything with --root=   the real systemctl, which works on files offline
#   start, daemon-reload              nothing
# and systemd-run records its call and runs the command detached, as in a transient unit of its own.
# All notes go to the same file, so their order is kept.
fake_systemd() {
  mkdir -p "$SB/run/systemd/system" "$SB/run/fake-systemd"
  : >"$SB/run/fake-systemd/calls"
  if [[ -x $SB/usr/bin/systemctl && ! -e $SB/usr/bin/systemctl.real ]]; then
    mv "$SB/usr/bin/systemctl" "$SB/usr/bin/systemctl.real"
  fi
  cat >"$SB/usr/bin/systemd-run" <<'FAKE'
#!/bin/sh
echo "systemd-run $*" >>/run/fake-systemd/calls
while [ $# -gt 0 ]; do
  case $1 in
  --*) shift ;;
  *) break ;;
  esac
done
setsid "$@" </dev/null >/dev/null 2>&1 &
FAKE
  cat >"$SB/run/fake-systemd/stop-unit" <<'FAKE'
#!/bin/sh
main=$1
[ "$main" = 0 ] && exit 0
execstop=$(sed -n "s/^ExecStop=//p" /lib/systemd/system/velm-health-agent.service |
  sed "s/[$]MAINPID/$main/")
[ -z "$execstop" ] || $execstop
echo "killed $main" >>/run/fake-systemd/calls
kill -TERM "$main" 2>/dev/null
kill -CONT "$main" 2>/dev/null
echo 0 >/run/fake-systemd/mainpid
FAKE
  cat >"$SB/usr/bin/systemctl" <<'FAKE'
#!/bin/sh
echo "systemctl $*" >>/run/fake-systemd/calls
main=$(cat /run/fake-systemd/mainpid 2>/dev/null || echo 0)
for unit; do :; done
case " $* " in
*" --root="*) exec /usr/bin/systemctl.real "$@" ;;
*" show "*) echo "$main" ;;
*" is-active "*) [ "$main" != 0 ] ;;
*" is-enabled "*) exec /usr/bin/systemctl.real --root=/ is-enabled "$unit" ;;
*" --no-block "*" stop "* | *" --no-block "*"restart "*)
  setsid /run/fake-systemd/stop-unit "$main" </dev/null >/dev/null 2>&1 & ;;
*" stop "* | *"restart "*) /run/fake-systemd/stop-unit "$main" ;;
esac
exit 0
FAKE
  chmod 755 "$SB/usr/bin/systemctl" "$SB/usr/bin/systemd-run" "$SB/run/fake-systemd/stop-unit"
}

# The recorded calls that act on the agent's service (queries left out).
service_actions() {
  grep -E ' (start|stop|restart|try-restart) velm-health-agent.service$' \
    "$SB/run/fake-systemd/calls" || true
}

# Prints "Status" and "Version" of the package as dpkg has them in the sandbox.
dpkg_state() {
  # shellcheck disable=SC2016  # dpkg-query's own ${field} syntax
  in_sandbox dpkg-query -W -f='${db:Status-Abbrev}${Version}' velm-health-agent 2>/dev/null || true
}

# Boots the overlay at $SB as a container of the given machine name with its own systemd, no
# network but its own loopback, and waits until its start-up has finished. Sets $LEADER, the
# container's PID 1 as seen from here, and stops the container at exit. A machine where
# systemd-nspawn cannot boot it skips the test.
container_boot() {
  local machine=$1 state pid
  command -v systemd-nspawn >/dev/null || skip "systemd-nspawn is missing (package systemd-container)"
  command -v nsenter >/dev/null || skip "nsenter is missing"
  own_cgroup
  # systemd-nspawn keeps a directory per machine under /run/systemd/nspawn: this name space's own.
  mkdir -p /run/systemd/nspawn
  mount -t tmpfs tmpfs /run/systemd/nspawn
  systemd-nspawn --quiet --boot --register=no --keep-unit --private-network \
    --directory="$SB" --machine="$machine" </dev/null >"$SB_WORK/console.log" 2>&1 &
  NSPAWN=$!
  LEADER=
  at_exit container_stop
  # The container's PID 1 is the child of systemd-nspawn that is PID 1 in its own PID name space.
  for _ in $(seq 100); do
    for pid in $(pgrep -P "$NSPAWN"); do
      [[ $(awk '$1 == "NSpid:" { print $NF }' "/proc/$pid/status" 2>/dev/null) == 1 ]] && LEADER=$pid
    done
    [[ -n $LEADER ]] && break
    kill -0 "$NSPAWN" 2>/dev/null || break
    sleep 0.1
  done
  LEADER_START=$(awk '{ print $22 }' "/proc/$LEADER/stat" 2>/dev/null || true)
  [[ -n $LEADER ]] || skip "systemd-nspawn cannot boot a container here: $(tail -n 5 "$SB_WORK/console.log")"
  # Until its systemd has started and listens, systemctl says "offline" or cannot connect.
  for _ in $(seq 300); do
    state=$(timeout 60 nsenter -t "$LEADER" -a systemctl is-system-running --wait 2>&1 || true)
    [[ $state == offline || $state == *"Failed to connect"* ]] || break
    sleep 0.1
  done
  [[ $state == running || $state == degraded ]] ||
    skip "the container's systemd did not start ($state): $(tail -n 5 "$SB_WORK/console.log")"
}

# SIGTERM asks systemd-nspawn for an orderly shut-down of the container. A container whose systemd
# did not take it (it was not yet ready) is killed whole through its PID 1, which would outlive a
# killed systemd-nspawn.
container_stop() {
  kill -TERM "$NSPAWN" 2>/dev/null || true
  timeout 30 tail --pid="$NSPAWN" -f /dev/null || true
  if [[ -n $LEADER && $(awk '{ print $22 }' "/proc/$LEADER/stat" 2>/dev/null) == "$LEADER_START" ]]; then
    kill -KILL "$LEADER" 2>/dev/null || true
    timeout 10 tail --pid="$LEADER" -f /dev/null || true
  fi
  kill -KILL "$NSPAWN" 2>/dev/null || true
  wait "$NSPAWN" 2>/dev/null || true
}

in_container() {
  nsenter -t "$LEADER" -a /usr/bin/env -i HOME=/root LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
}

# Moves this shell into a control group of its own, left at exit. With --keep-unit and no
# systemd on the machine, systemd-nspawn builds the container's groups under the caller's: under
# the top one, a container that another test boots would share them. Where no group can be made,
# the current one serves.
own_cgroup() {
  local line path mnt dir
  while IFS= read -r line; do
    path=${line#*:*:}
    case $line in
    *:name=systemd:*) mnt=/sys/fs/cgroup/systemd ;;
    0::*) mnt=$(findmnt -n -t cgroup2 -o TARGET | head -n 1) ;;
    *) continue ;;
    esac
    [[ -n $mnt && -d $mnt$path ]] || continue
    dir=${mnt}${path%/}/velm-packaging-$$
    mkdir "$dir" 2>/dev/null || continue
    # shellcheck disable=SC2016  # $BASHPID expanded at exit
    at_exit "echo \$BASHPID >'$mnt$path/cgroup.procs' 2>/dev/null
      find '$dir' -depth -type d -exec rmdir {} + 2>/dev/null || true"
    echo "$BASHPID" >"$dir/cgroup.procs" 2>/dev/null || true
  done </proc/self/cgroup
}
