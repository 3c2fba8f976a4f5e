#!/usr/bin/env bash
# Builds the SDK and runs the example application on examples/config.json
# (or on the configuration file given as the first argument).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/tools/setup.sh"
cmake -S "$root" -B "$root/build/example" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMOVRA_BUILD_TESTS=OFF -DMOVRA_BUILD_BENCH=OFF >/dev/null
cmake --build "$root/build/example" -j "$(nproc)" --target config_echo
"$root/build/example/examples/config_echo" "${1:-$root/examples/config.json}"
