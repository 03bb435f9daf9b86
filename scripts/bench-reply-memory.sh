#!/usr/bin/env bash
# The agent's peak resident memory (VmHWM) over one cycle whose poll reply is a gzip bomb, printed
# as a tab-separated table by bench/reply_memory.cc. Runs as root in a private mount namespace with
# temporary file systems over /etc/velm-corvane and /var/lib/velm-corvane.
#
#   bash scripts/bench-reply-memory.sh <build dir> [agent binary]
#
# The agent binary defaults to the build's; give another to compare (for example one built from an
# older commit).
set -euo pipefail

if [[ "${1:-}" != "--inside-namespace" ]]; then
  build="$(cd "${1:-build}" 2>/dev/null && pwd)" || {
    echo "bench-reply-memory: no build directory ${1:-build}" >&2
    exit 1
  }
  agent="$(realpath "${2:-$build/cmd/velm-health-agent/velm-health-agent}")"
  [[ -x "$build/bench/velm_reply_memory" ]] || {
    echo "bench-reply-memory: $build/bench/velm_reply_memory is missing" >&2
    exit 1
  }
  [[ "$(id -u)" -eq 0 ]] || { echo "bench-reply-memory: needs root" >&2; exit 1; }
  script="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")"
  exec unshare --mount --propagation private -- bash "$script" --inside-namespace "$build" "$agent"
fi

build="$2"
agent="$3"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/velm-reply-memory.XXXXXX")"
# shellcheck source=lib/private-dir.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/private-dir.sh"
cleanup() {
  release_private_dirs /var/lib/velm-corvane /etc/velm-corvane /var/lib /etc
  rm -rf "$scratch"
}
trap cleanup EXIT

private_dir /etc/velm-corvane 0755
private_dir /var/lib/velm-corvane 0700
"$build/bench/velm_reply_memory" "$agent"
