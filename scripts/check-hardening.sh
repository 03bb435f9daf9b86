#!/usr/bin/env bash
# Usage: check-hardening.sh BINARY
# Checks an ELF executable for the hardening of the distribution's packages: position-independent
# (PIE), full RELRO with immediate binding, stack protector and fortified C library calls. Prints
# what is missing and exits 1, or exits 0 when all of it is there.
set -euo pipefail

[[ $# -eq 1 ]] || { echo "usage: check-hardening.sh BINARY" >&2; exit 2; }
bin=$1
missing=()
[[ $(readelf -hW "$bin" | awk '$1 == "Type:" {print $2}') == DYN ]] ||
  missing+=("not a position-independent executable")
readelf -dW "$bin" | grep -Eq '\(FLAGS_1\).* PIE' || missing+=("no PIE flag")
readelf -lW "$bin" | grep -q GNU_RELRO || missing+=("no RELRO segment")
readelf -dW "$bin" | grep -Eq '\(BIND_NOW\)|\(FLAGS\).* BIND_NOW|\(FLAGS_1\).* NOW' ||
  missing+=("no immediate binding (the RELRO is partial)")
symbols=$(readelf --dyn-syms -W "$bin")
grep -q ' __stack_chk_fail' <<<"$symbols" || missing+=("no stack protector")
# Read to the end: a grep -q that stops at the first match would fail the pipe (SIGPIPE).
grep -Ev '__stack_chk_fail' <<<"$symbols" | grep -E ' __[a-z0-9_]+_chk(@|$)' >/dev/null ||
  missing+=("no fortified C library calls")
if [[ ${#missing[@]} -gt 0 ]]; then
  for what in "${missing[@]}"; do echo "$bin: $what" >&2; done
  exit 1
fi
