#!/usr/bin/env bash
# Checks that the checked-in Unicode tables match a fresh run of their generators over the Unicode
# data of Debian's unicode-data package, so both tables follow one Unicode version.
set -euo pipefail
cd "$(dirname "$0")/.."
status=0
check() { # generated-file generator
  if ! diff -u "$1" <(python3 "$2") >/dev/null; then
    echo "$1 is not what $2 writes from /usr/share/unicode: regenerate it" >&2
    status=1
  fi
}
check internal/json/case_fold_table.inc scripts/gen-case-fold-table.py
check internal/platform/printable_ranges.inc scripts/gen-printable-ranges.py
exit $status
