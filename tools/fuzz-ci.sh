#!/usr/bin/env bash
# Runs every fuzz target for a bounded time, as CI does: each target fuzzes
# MOVRA_FUZZ_SECONDS (default 30), all side by side, so the fuzzing takes that
# long and at most 3 minutes of processor time; any crash, hang, leak or
# failed check fails the run.
# Usage: tools/fuzz-ci.sh [--build-only | --run-only]   (the run alone uses the
#   targets an earlier --build-only built; tools/test.sh builds them beside
#   other work)
set -euo pipefail
mode="${1:-}"
case "$mode" in
  "" | --build-only | --run-only) ;;
  *)
    echo "usage: tools/fuzz-ci.sh [--build-only | --run-only]" >&2
    exit 2
    ;;
esac
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${MOVRA_FUZZ_SECONDS:-30}"
targets=(zorp_deframer direct_splitter glove_decoder snapshot zip_reader zip_extract)
if ((seconds * ${#targets[@]} > 180)); then
  echo "fuzz-ci: ${#targets[@]} targets of ${seconds}s exceed 3 minutes" >&2
  exit 2
fi
build="${MOVRA_FUZZ_BUILD:-$root/build/fuzz}"
export MOVRA_FUZZ_BUILD="$build"
if [[ "$mode" != --run-only ]]; then
  MOVRA_FUZZ_BUILD_ONLY=1 MOVRA_FUZZ_TARGETS="${targets[*]/%/_fuzz}" "$root/tools/fuzz.sh" "${targets[0]}" 1
fi
if [[ "$mode" == --build-only ]]; then exit 0; fi
logs="$build/logs"
mkdir -p "$logs"
pids=()
for target in "${targets[@]}"; do
  MOVRA_FUZZ_PREBUILT=1 "$root/tools/fuzz.sh" "$target" "$seconds" >"$logs/$target.log" 2>&1 &
  pids+=("$!")
done
failed=()
for i in "${!targets[@]}"; do
  if ! wait "${pids[$i]}"; then failed+=("${targets[$i]}"); fi
done
for target in "${targets[@]}"; do
  grep -E '^stat::number_of_executed_units|^== fuzz' "$logs/$target.log" || true
done
if ((${#failed[@]} > 0)); then
  for target in "${failed[@]}"; do
    echo "== fuzz-ci: $target failed; its log follows =="
    cat "$logs/$target.log"
  done
  exit 1
fi
echo "fuzz-ci: every target ran ${seconds}s without a finding"
