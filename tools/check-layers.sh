#!/usr/bin/env bash
# Fails when an include crosses the layering the build declares, when the
# link graph has a cycle or a library links a part the build adds after it,
# or when an operating-system header appears outside platform/ (see
# check_layers.py). The check's own cases run first, so a check that stopped
# finding offences does not pass the tree unnoticed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if ! out="$(python3 "$root/tools/tests/check_layers_test.py" 2>&1)"; then
  printf '%s\n' "$out" >&2
  exit 1
fi
exec python3 "$root/tools/check_layers.py" "$root"
