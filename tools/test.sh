#!/usr/bin/env bash
# Builds and runs the whole test suite twice: a RelWithDebInfo build and a
# build with AddressSanitizer and UndefinedBehaviorSanitizer.
# Usage: tools/test.sh [--quick]   (--quick: the RelWithDebInfo run only)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/tools/setup.sh"
jobs="$(nproc)"
werror=OFF
if [[ "${CI:-}" == "true" ]]; then werror=ON; fi

run_suite() {
  local dir="$1"; shift
  cmake -S "$root" -B "$root/build/$dir" -G Ninja -DMOVRA_WERROR="$werror" "$@" >/dev/null
  cmake --build "$root/build/$dir" -j "$jobs"
  (cd "$root/build/$dir" && ctest --output-on-failure -j "$jobs" --timeout 300)
}

echo "== RelWithDebInfo =="
run_suite rel -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [[ "${1:-}" != "--quick" ]]; then
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer =="
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_suite asan -DCMAKE_BUILD_TYPE=Debug -DMOVRA_SANITIZE=address,undefined -DMOVRA_BUILD_BENCH=OFF
fi
