#!/usr/bin/env bash
# Fails when docs/stores.md and the code no longer cite each other: a rule
# names a function or test that is gone or does not cite it back, or the code
# cites a rule the page does not have (see check_stores_page.py). The check's
# own cases run first, so a check that stopped finding misses does not pass
# the tree unnoticed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if ! out="$(python3 "$root/tools/tests/check_stores_page_test.py" 2>&1)"; then
  printf '%s\n' "$out" >&2
  exit 1
fi
exec python3 "$root/tools/check_stores_page.py" "$root"
