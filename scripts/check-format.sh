#!/usr/bin/env bash
# Checks that every C++ file of the project is formatted as clang-format (.clang-format, Debian
# bookworm's clang-format 14) writes it; third-party code is left as it came. Lists the files that
# differ and exits 1, or exits 0. To format: clang-format -i FILE...
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files -- '*.cc' '*.h' ':!:third_party/*')
unformatted=()
for f in "${files[@]}"; do
  clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || unformatted+=("$f")
done
if [[ ${#unformatted[@]} -gt 0 ]]; then
  printf '%s is not clang-formatted\n' "${unformatted[@]}" >&2
  exit 1
fi
