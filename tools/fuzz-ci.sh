#!/usr/bin/env bash
# Runs every fuzz target for a bounded time, as CI does: the fuzzing itself
# takes at most 3 minutes in all (MOVRA_FUZZ_SECONDS per target, default 40),
# and any crash, hang, leak or failed check fails the run.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${MOVRA_FUZZ_SECONDS:-40}"
targets=(zorp_deframer direct_splitter glove_decoder snapshot)
if ((seconds * ${#targets[@]} > 180)); then
  echo "fuzz-ci: ${#targets[@]} targets of ${seconds}s exceed 3 minutes" >&2
  exit 2
fi
for target in "${targets[@]}"; do
  "$root/tools/fuzz.sh" "$target" "$seconds"
done
echo "fuzz-ci: every target ran ${seconds}s without a finding"
