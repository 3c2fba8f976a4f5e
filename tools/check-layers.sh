#!/usr/bin/env bash
# Fails when an include crosses the layering the build declares, or when an
# operating-system header appears outside platform/ (see check_layers.py).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
exec python3 "$root/tools/check_layers.py" "$root"
