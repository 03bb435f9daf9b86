# Sourced by the packaging tests: a throw-away root in a private mount name space, and checks.
#
#   sandbox_enter "$@"        re-runs the calling script in a private mount name space (once)
#   sandbox_make ROOTFS       an overlay over ROOTFS (read-only, never changed) at $SB, with /proc,
#                             /dev, and fresh /run and /tmp
#   in_sandbox CMD...         runs CMD in it (chroot, clean environment)
#   fake_systemd              replaces systemctl by a recorder that stops like systemd (below)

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

sandbox_make() {
  local base=$1
  SB_WORK=$(mktemp -d /var/tmp/velm-packaging.XXXXXX)
  # Everything lives on one tmpfs: a lazy unmount drops it all, and nothing is ever deleted
  # file by file (the sandbox has the machine's /dev bound into it).
  trap 'umount -R -l "$SB_WORK" 2>/dev/null; rmdir "$SB_WORK" 2>/dev/null || true' EXIT
  # The upper layer may not sit on another overlay (a fresh machine's root), hence the tmpfs.
  mount -t tmpfs tmpfs "$SB_WORK"
  mkdir -p "$SB_WORK/upper" "$SB_WORK/work" "$SB_WORK/root"
  mount -t overlay overlay \
    -o "lowerdir=$base,upperdir=$SB_WORK/upper,workdir=$SB_WORK/work" "$SB_WORK/root" ||
    skip "overlay mount failed"
  SB=$SB_WORK/root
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
