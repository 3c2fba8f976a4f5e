#!/usr/bin/env bash
# Builds one libFuzzer target with clang-16 (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs it for a bounded time on its seeds.
# Usage: tools/fuzz.sh TARGET SECONDS [libFuzzer options...]
#   TARGET: zorp_deframer, direct_splitter, glove_decoder, snapshot, zip_reader
#           or zip_extract
#   MOVRA_FUZZ_BUILD: the build folder (default build/fuzz)
# New inputs go to <build>/corpus/TARGET; a crash, hang or failed check
# leaves its input in <build>/artifacts/ and makes this script fail.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if (($# < 2)); then
  echo "usage: tools/fuzz.sh TARGET SECONDS [libFuzzer options...]" >&2
  exit 2
fi
target="$1"
seconds="$2"
shift 2
case "$target" in
  zorp_deframer | direct_splitter | glove_decoder | snapshot | zip_reader | zip_extract) ;;
  *)
    echo "fuzz: unknown target '$target'" >&2
    exit 2
    ;;
esac
if ! [[ "$seconds" =~ ^[0-9]+$ ]]; then
  echo "fuzz: SECONDS must be a whole number" >&2
  exit 2
fi
"$root/tools/setup.sh"
build="${MOVRA_FUZZ_BUILD:-$root/build/fuzz}"
jobs="${MOVRA_FUZZ_JOBS:-$(nproc)}"

# MOVRA_FUZZ_PREBUILT=1 skips the configure and build steps and
# MOVRA_FUZZ_BUILD_ONLY=1 stops after them (with MOVRA_FUZZ_TARGETS, the targets
# to build): fuzz-ci.sh builds every target once, then runs them side by side.
if [[ "${MOVRA_FUZZ_PREBUILT:-}" != 1 ]]; then
  # In batches, as the test builds: this build only feeds the fuzzers.
  flags="-O1 -g1"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$flags" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1" \
    -DMOVRA_SANITIZE=fuzzer-no-link,address,undefined -DMOVRA_BUILD_TESTS=OFF -DMOVRA_BUILD_BENCH=OFF \
    -DMOVRA_BUILD_FUZZ=ON -DMOVRA_UNITY_BUILD=ON >/dev/null
  # shellcheck disable=SC2086
  cmake --build "$build" -j "$jobs" --target ${MOVRA_FUZZ_TARGETS:-${target}_fuzz}
fi
if [[ "${MOVRA_FUZZ_BUILD_ONLY:-}" == 1 ]]; then exit 0; fi

corpus="$build/corpus/$target"
artifacts="$build/artifacts"
mkdir -p "$corpus" "$artifacts"
options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
  -artifact_prefix="$artifacts/$target-")
# Each 80 bytes is one snapshot: ten of them put the decoder's finger history
# in play; longer inputs only repeat that and slow every run down.
if [[ "$target" == snapshot ]]; then options+=(-max_len=800); fi
dict="$root/tools/fuzz/$target.dict"
if [[ -f "$dict" ]]; then options+=(-dict="$dict"); fi
seeds=()
if [[ -d "$root/tools/fuzz/seeds/$target" ]]; then seeds=("$root/tools/fuzz/seeds/$target"); fi
echo "== fuzz $target for ${seconds}s =="
# Every run allocates afresh: with ASan's default quarantine of 256 MB nearly
# every allocation lands on a page never touched before, and the page faults
# (dear on a virtual machine) took most of the time of the targets that
# allocate per item; 16 MB still holds what many runs freed. Stack use after
# return stays off, as in the sanitizer test runs: its fake stacks cost a
# third of each run of the decoder.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0:quarantine_size_mb=16 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$build/tools/fuzz/${target}_fuzz" "${options[@]}" "$@" "$corpus" "${seeds[@]}"
