#!/usr/bin/env bash
# Fails when a tracked C or C++ file differs from what clang-format makes of it
# (the repository's .clang-format). clang-format 16 is the first Debian 12
# version that formats `requires` clauses without mangling them.
# Usage: tools/check-format.sh [--fix]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
format=clang-format-16
mapfile -t files < <(git ls-files -- '*.c' '*.h' '*.cpp' '*.hpp')
if [[ "${1:-}" == "--fix" ]]; then
  "$format" -i "${files[@]}"
  exit 0
fi
report="$(mktemp)"
trap 'rm -f "$report"' EXIT
if ! "$format" --dry-run --Werror "${files[@]}" 2>"$report"; then
  grep -E '^[^ ].*: (error|warning):' "$report" | cut -d: -f1 | sort -u | sed 's/^/check-format: not formatted: /'
  echo "check-format: run tools/check-format.sh --fix"
  exit 1
fi
