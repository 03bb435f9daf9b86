#!/usr/bin/env bash
# make demo: the agent end to end against the development server, on this machine, without
# touching it. Usage: bash scripts/demo.sh <build dir>
#
# The demo runs in a private mount namespace: /etc/velm-corvane and /var/lib/velm-corvane are
# fresh temporary file systems that vanish with the namespace, so the host's /etc and /var/lib
# stay as they are. Its network is a private one too, loopback only, so the servers it starts (one
# of them on port 443) meet nothing of the host's. It needs root; without root it re-runs itself in
# a user namespace where the caller is mapped to root.
#
# What happens:
#   1. velm-dev-server starts on 127.0.0.1 (a free port) and prints its public key.
#   2. An agent configuration is written: the server's address and key, an allowlist, dry run on.
#   3. velm-health-agent -once: creates its device key, requests an enrollment, logs the
#      registration code and ends, not yet claimed.
#   4. The code is claimed on the server; a HEALTH_CHECK and an INSTALL_PACKAGE are queued.
#   5. velm-health-agent -once again: activated, heartbeat, both commands vetted and run (the
#      install only as a dry run), results posted.
#   6. What the server received is printed, and the files the agent left behind.
#   8. The trust settings: the server again, now over HTTPS with a throw-away CA placed beside the
#      system's trust roots, the agent pinned to the server's TLS key (api_tls_pins); a command runs.
#   9. The server rotates its signing key half-way: a command signed by the new key is rejected by
#      the agent, which knows only the old key, and runs once the administrator has listed the new
#      key in additional_server_public_keys_b64.
#  10. to 13. Signed releases (release_public_keys_b64): a release key kept apart signs the release
#      repository; the release address resolves to the development server, apt-get is a stand-in
#      that records its arguments; a signed reinstall is accepted, a tampered manifest and a
#      replayed older release are refused.
#  14. Fleet settings (retry_results, splay_seconds, poll_jitter_percent, backoff,
#      use_heartbeat_seconds) turned on: the server refuses one result post, the agent keeps the
#      result in its outbox and delivers it with the next run.
#  15. The people at the machine: `report` before the service runs and after its first cycle, and
#      `poll-now` making the running service handle a just-queued command at once.
set -euo pipefail

if [[ "${1:-}" != "--inside-namespace" ]]; then
  build="${1:-build}"
  build="$(cd "$build" 2>/dev/null && pwd)" || { echo "demo: no build directory ${1:-build}" >&2; exit 1; }
  script="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")"
  for bin in cmd/velm-health-agent/velm-health-agent tools/dev-server/velm-dev-server; do
    [[ -x "$build/$bin" ]] || { echo "demo: $build/$bin is missing; run make build" >&2; exit 1; }
  done
  if [[ "$(id -u)" -eq 0 ]]; then
    exec unshare --mount --net --propagation private -- bash "$script" --inside-namespace "$build"
  fi
  if ! unshare --user --map-root-user true 2>/dev/null; then
    echo "demo: not root and no user namespaces here; run make demo as root" >&2
    exit 1
  fi
  echo "demo: not root; running in a user namespace with root mapped to you" >&2
  exec unshare --user --map-root-user --mount --net --propagation private -- \
    bash "$script" --inside-namespace "$build"
fi

build="$2"
ip link set lo up
agent="$build/cmd/velm-health-agent/velm-health-agent"
server_bin="$build/tools/dev-server/velm-dev-server"
config=/etc/velm-corvane/agent.json
scratch="$(mktemp -d "${TMPDIR:-/tmp}/velm-demo.XXXXXX")"
server_pid=""

# shellcheck source=lib/private-dir.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/private-dir.sh"

stop_server() {
  if [[ -n "$server_pid" ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}

cleanup() {
  stop_server
  umount -l /etc/ssl/certs/ca-certificates.crt 2>/dev/null || true
  release_private_dirs /run/velm-corvane /run /var/lib/velm-corvane /etc/velm-corvane /usr/share /var/lib /etc
  rm -rf "$scratch"
}
trap cleanup EXIT

# Step titles in bold on a terminal; plain text into a file or a pipe.
if [[ -t 1 ]]; then
  step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
else
  step() { printf '\n== %s\n' "$*"; }
fi

# shellcheck source=lib/dev-server.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/dev-server.sh"
# An admin request to the development server: admin METHOD PATH [JSON BODY]. Prints the reply.
admin() { dev_server_admin "$api_url" "$admin_token" "$@"; }

json_field() { python3 -c 'import json,sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }

private_dir /etc/velm-corvane 0755
private_dir /var/lib/velm-corvane 0700

fact() { sed -n "s/^$1=//p" "$scratch/server.out"; }
# Starts the development server with the given extra flags and reads its start-up facts.
start_server() {
  "$server_bin" --listen 127.0.0.1:0 --state-dir "$scratch/dev-server" "$@" \
    >"$scratch/server.out" 2>"$scratch/server.log" &
  server_pid=$!
  for _ in $(seq 100); do
    grep -q '^state_dir=' "$scratch/server.out" 2>/dev/null && break
    kill -0 "$server_pid" 2>/dev/null || { cat "$scratch/server.log" >&2; exit 1; }
    sleep 0.1
  done
  api_url="$(fact api_url)"
  public_key="$(fact public_key)"
  admin_token="$(fact admin_token)"
  [[ -n "$api_url" && -n "$public_key" && -n "$admin_token" ]] || { echo "demo: server did not start" >&2; exit 1; }
}

step "1. Starting the development server"
start_server
echo "listening on $api_url"
echo "server public key: $public_key"

step "2. Writing $config"
(umask 077 && cat >"$config" <<EOF
{
  "api_url": "$api_url",
  "server_public_key_b64": "$public_key",
  "allowed_packages": ["vim", "htop"],
  "poll_seconds": 5,
  "dry_run": true
}
EOF
)
cat "$config"; echo

step "3. First start of the agent: enrollment (velm-health-agent -once)"
"$agent" -config "$config" -once 2>&1 | tee "$scratch/agent1.log"
code="$(sed -n 's/.*registration code: \([^ ]*\) (expires.*/\1/p' "$scratch/agent1.log")"
[[ -n "$code" ]] || { echo "demo: the agent logged no registration code" >&2; exit 1; }
echo "velm-health-agent status: $("$agent" -config "$config" status)"

step "4. Claiming the device with code $code, queueing two commands"
device_id="$(admin POST /admin/claim "{\"code\":\"$code\"}" | json_field device_id)"
echo "claimed as $device_id"
for body in '"action":"HEALTH_CHECK"' '"action":"INSTALL_PACKAGE","package_name":"vim"'; do
  admin POST /admin/commands "{\"device_id\":\"$device_id\",$body}" |
    python3 -c 'import json,sys; c=json.load(sys.stdin); print("queued %s %s%s, signed, expires at %d" % (c["id"], c["action"], " " + c["package_name"] if c["package_name"] else "", c["expires_at_unix"]))'
done

step "5. Second start: activation, heartbeat, commands (velm-health-agent -once)"
"$agent" -config "$config" -once
echo "velm-health-agent status: $("$agent" -config "$config" status)"
echo "$config now holds the device credentials (secret masked here):"
sed 's/\("device_secret": "\)[^"]*/\1.../' "$config"; echo

step "6. What the server received"
admin GET /admin/devices | python3 -c '
import json, sys
for d in json.load(sys.stdin)["devices"]:
    h = d["last_heartbeat"] or {}
    print("device %s (%s), %d heartbeat(s)" % (d["device_id"], d["device_name"], d["heartbeat_count"]))
    print("  last snapshot: %s, %s, kernel %s, agent %s, up %ss, memory %s/%s MiB, security %s (%s findings), collected %s" % (
        h.get("hostname"), h.get("os"), h.get("kernel"), h.get("agent_version"), h.get("uptime_seconds"),
        h.get("memory_used_mb"), h.get("memory_total_mb"), h.get("security_status"),
        h.get("finding_count"), h.get("collected_at")))
    for r in d["results"]:
        line = "  result %s %s: %s, output %r" % (r["command_id"], r["action"], r["status"], r["output"])
        print(line + (", error %r" % r["error"] if r["error"] else ""))
'

step "7. Files the agent left behind"
ls -l /etc/velm-corvane /var/lib/velm-corvane
echo; echo "/var/lib/velm-corvane/completed-commands.json:"; cat /var/lib/velm-corvane/completed-commands.json; echo

step "8. Trust settings: the server over HTTPS, the agent pinned to its TLS key"
stop_server
# A throw-away CA beside the system's roots, inside this private mount namespace only.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj '/CN=velm demo CA' -keyout "$scratch/ca.key" -out "$scratch/ca.pem" \
  -addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign' 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=localhost' \
  -keyout "$scratch/server.key" -out "$scratch/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n' >"$scratch/server.ext"
openssl x509 -req -days 1 -in "$scratch/server.csr" -CA "$scratch/ca.pem" -CAkey "$scratch/ca.key" \
  -set_serial 2 -extfile "$scratch/server.ext" -out "$scratch/server.pem" 2>/dev/null
cat /etc/ssl/certs/ca-certificates.crt "$scratch/ca.pem" >"$scratch/trust.pem"
mount --bind "$scratch/trust.pem" /etc/ssl/certs/ca-certificates.crt
start_server --tls-cert "$scratch/server.pem" --tls-key "$scratch/server.key" --auto-claim
tls_pin="$(fact tls_pin)"
echo "listening on $api_url, its TLS key pinned as $tls_pin"
rm -f "$config" /var/lib/velm-corvane/enrolled
(umask 077 && cat >"$config" <<EOF
{
  "api_url": "$api_url",
  "server_public_key_b64": "$public_key",
  "api_tls_pins": ["$tls_pin"],
  "allowed_packages": ["vim", "htop"],
  "dry_run": true
}
EOF
)
cat "$config"; echo
# The enrollment is claimed at once (--auto-claim); the -once run then goes on to its cycle.
"$agent" -config "$config" -once
device_id="$(admin GET /admin/devices | python3 -c 'import json,sys; print(json.load(sys.stdin)["devices"][0]["device_id"])')"

# Queues one command with the action $1, runs the agent once and prints the outcome the server
# received for it.
command_round() {
  local id
  id="$(admin POST /admin/commands "{\"device_id\":\"$device_id\",\"action\":\"$1\"}" | json_field id)"
  "$agent" -config "$config" -once
  admin GET /admin/devices | python3 -c '
import json, sys
for r in json.load(sys.stdin)["devices"][0]["results"]:
    if r["command_id"] == sys.argv[1]:
        print("  result %s %s: %s%s%s" % (r["command_id"], r["action"], r["status"],
              ", output %r" % r["output"] if r["output"] and r["action"] != "HEALTH_CHECK" else "",
              ", error %r" % r["error"] if r["error"] else ""))
' "$id"
}
health_check_round() { command_round HEALTH_CHECK; }
echo "a command signed by the server's key:"
health_check_round

step "9. The server rotates its signing key half-way"
rotation="$(admin POST /admin/rotate-key)"
new_key="$(echo "$rotation" | json_field public_key)"
echo "new signing key $new_key (previous: $(echo "$rotation" | json_field previous_public_key))"
echo "a command signed by the new key, before the agent knows it:"
health_check_round
echo "the administrator lists the new key in additional_server_public_keys_b64:"
python3 - "$config" "$new_key" <<'EOF'
import json, sys
path, key = sys.argv[1:3]
with open(path) as f:
    config = json.load(f)
config["additional_server_public_keys_b64"] = [key]
with open(path, "w") as f:
    json.dump(config, f, indent=2)
EOF
grep -A2 additional_server_public_keys_b64 "$config"
echo "a command signed by the new key, now:"
health_check_round

# ------------------------------------------------------------------------------------------------
# Signed releases (release_public_keys_b64)
# ------------------------------------------------------------------------------------------------
step "10. Signed releases: a release key kept apart signs release 1.4.2"
release_repo="$scratch/release-repo"
offline_key="$scratch/offline-release-key"  # in real life: on a machine without a network
arch="$(dpkg --print-architecture 2>/dev/null || echo amd64)"
for version in 1.4.2 1.4.3; do
  mkdir -p "$release_repo/releases/$version"
  echo "desktop package $version" >"$release_repo/releases/$version/velm-corvane-desktop_${version}_all.deb"
  echo "agent package $version" >"$release_repo/releases/$version/velm-health-agent_${version}_$arch.deb"
done
# Signs DIR/releases/VERSION as the latest release: digests, the next sequence, an hour's validity.
publish_release() {
  "$server_bin" --state-dir "$offline_key" --release-dir "$release_repo" \
    --publish-release "$1" --release-ttl 3600 | tee "$scratch/publish.out"
}
publish_release 1.4.2
release_key="$(sed -n 's/^release_public_key=//p' "$scratch/publish.out")"
cp "$release_repo/latest.json" "$scratch/latest-1.4.2.json"
cp "$release_repo/latest.json.sig" "$scratch/latest-1.4.2.json.sig"
echo "$release_repo/latest.json:"; cat "$release_repo/latest.json"; echo
echo "$release_repo/latest.json.sig: $(cat "$release_repo/latest.json.sig")"

step "11. The agent reinstalls from https://releases.corvane.org/velm, checking the signature"
stop_server
# Inside this namespace only: the release host is this machine, its certificate from the demo CA.
printf '127.0.0.1 localhost releases.corvane.org\n' >"$scratch/hosts"
# A minimal system may have no /etc/hosts to mount over: one is made in a private layer.
if [[ ! -e /etc/hosts ]]; then
  private_layer /etc
  : >/etc/hosts
fi
mount --bind "$scratch/hosts" /etc/hosts
printf 'subjectAltName=DNS:releases.corvane.org,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' \
  >"$scratch/release-host.ext"
openssl x509 -req -days 1 -in "$scratch/server.csr" -CA "$scratch/ca.pem" -CAkey "$scratch/ca.key" \
  -set_serial 3 -extfile "$scratch/release-host.ext" -out "$scratch/release-host.pem" 2>/dev/null
start_server --listen 127.0.0.1:443 --tls-cert "$scratch/release-host.pem" \
  --tls-key "$scratch/server.key" --auto-claim --release-dir "$release_repo"
echo "management API and release repository on $api_url (releases.corvane.org -> 127.0.0.1)"
# apt-get is a stand-in that records its arguments.
mkdir -p "$scratch/bin"
printf '#!/bin/sh\necho "apt-get $*" >>"%s"\necho "stand-in apt-get: nothing installed"\n' \
  "$scratch/apt-get.calls" >"$scratch/bin/apt-get"
chmod 755 "$scratch/bin/apt-get"
export PATH="$scratch/bin:$PATH"
rm -f "$config" /var/lib/velm-corvane/enrolled
(umask 077 && cat >"$config" <<EOF
{
  "api_url": "$api_url",
  "server_public_key_b64": "$public_key",
  "allowed_packages": [],
  "dry_run": false,
  "release_public_keys_b64": ["$release_key"]
}
EOF
)
cat "$config"; echo
"$agent" -config "$config" -once
device_id="$(admin GET /admin/devices | python3 -c 'import json,sys; print(json.load(sys.stdin)["devices"][0]["device_id"])')"
reinstall_round() { command_round REINSTALL_CORVANE; }
reinstall_round
echo "what the stand-in apt-get was given:"; sed 's/^/  /' "$scratch/apt-get.calls"
echo "/var/lib/velm-corvane/release-state.json: $(cat /var/lib/velm-corvane/release-state.json)"
echo "release 1.4.3 is published (sequence 2) and installed:"
publish_release 1.4.3 >/dev/null
reinstall_round
echo "/var/lib/velm-corvane/release-state.json: $(cat /var/lib/velm-corvane/release-state.json)"

step "12. A tampered manifest is refused before anything is downloaded"
cp "$release_repo/latest.json" "$scratch/latest-good.json"
sed -i 's/"1\.4\.3"/"1.4.4"/' "$release_repo/latest.json"
grep '"version"' "$release_repo/latest.json"
reinstall_round
cp "$scratch/latest-good.json" "$release_repo/latest.json"

step "13. A replayed older release (1.4.2, validly signed, sequence 1) is refused"
cp "$scratch/latest-1.4.2.json" "$release_repo/latest.json"
cp "$scratch/latest-1.4.2.json.sig" "$release_repo/latest.json.sig"
reinstall_round
echo "apt-get ran $(wc -l <"$scratch/apt-get.calls") times in all; release-state.json: $(cat /var/lib/velm-corvane/release-state.json)"
echo "what the release repository served:"
grep -o 'GET /velm/[^ ]* [0-9]*' "$scratch/server.log" | sed 's/^/  /'
# ------------------------------------------------------------------------------------------------
# ---- Fleet settings: a result that survives a failed post --------------------------------------
step "14. Fleet settings: a result that survives a failed post"
python3 - "$config" <<'EOF'
import json, sys
path = sys.argv[1]
with open(path) as f:
    config = json.load(f)
config.update({"heartbeat_seconds": 300, "retry_results": True, "splay_seconds": 2,
               "poll_jitter_percent": 20, "backoff": True, "use_heartbeat_seconds": True})
with open(path, "w") as f:
    json.dump(config, f, indent=2)
EOF
grep -E '"(heartbeat_seconds|retry_results|splay_seconds|poll_jitter_percent|backoff|use_heartbeat_seconds)"' "$config"
outbox=/var/lib/velm-corvane/pending-results.json
admin POST /admin/fail-results '{"status":503,"count":1}'
echo "the server will refuse the next result post with 503"
id="$(admin POST /admin/commands "{\"device_id\":\"$device_id\",\"action\":\"HEALTH_CHECK\"}" | json_field id)"
echo "queued $id HEALTH_CHECK; the agent runs it, its result post is refused:"
"$agent" -config "$config" -once
echo "$outbox now keeps the result:"
cat "$outbox"; echo
queued="$(admin GET /admin/devices | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["devices"][0]["queued"]))')"
echo "the server still has $queued command(s) queued: it never got the result"
echo "the next run posts the kept result after its heartbeat:"
"$agent" -config "$config" -once
admin GET /admin/devices | python3 -c '
import json, sys
d = json.load(sys.stdin)["devices"][0]
for r in d["results"]:
    if r["command_id"] == sys.argv[1]:
        print("  result %s %s: %s, output %r" % (r["command_id"], r["action"], r["status"], r["output"]))
print("  commands still queued: %d" % len(d["queued"]))
' "$id"
echo "$outbox:"
cat "$outbox"; echo
# ---- end of the fleet settings ------------------------------------------------------------------

# ------------------------------------------------------------------------------------------------
# The people at the machine: report and poll-now
# ------------------------------------------------------------------------------------------------
step "15. report before and after a cycle; poll-now runs a queued command at once"
private_dir /run/velm-corvane 0755
python3 - "$config" <<'EOF'
import json, sys
with open(sys.argv[1]) as f:
    config = json.load(f)
config["poll_seconds"] = 3600
config["log_commands"] = True
with open(sys.argv[1], "w") as f:
    json.dump(config, f, indent=2)
EOF
echo "the service's poll interval is now an hour, and handled commands are logged"
echo "velm-health-agent report, before the service runs:"
"$agent" -config "$config" report || echo "(exit status $?)"
"$agent" -config "$config" 2>"$scratch/service.log" &
service_pid=$!
for _ in $(seq 100); do [[ -s /run/velm-corvane/status.json ]] && break; sleep 0.1; done
echo "velm-health-agent report, after the service's first cycle:"
"$agent" -config "$config" report || echo "(exit status $?)"
id="$(admin POST /admin/commands "{\"device_id\":\"$device_id\",\"action\":\"HEALTH_CHECK\"}" | json_field id)"
echo "queued $id; the next cycle is due in an hour, so:"
started=$(date +%s%N)
"$agent" poll-now
for _ in $(seq 200); do
  admin GET /admin/devices | grep -q "\"command_id\": *\"$id\"" && break
  sleep 0.05
done
echo "the result of $id reached the server $(( ($(date +%s%N) - started) / 1000000 )) ms after poll-now"
echo "the service's log:"; sed 's/^/  /' "$scratch/service.log"
kill "$service_pid"; wait "$service_pid" 2>/dev/null || true
umount -l /run/velm-corvane 2>/dev/null || true
# ------------------------------------------------------------------------------------------------

step "Done: the server is stopped and the private file systems are gone"
