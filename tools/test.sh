#!/usr/bin/env bash
# Builds and runs the whole test suite twice, on the README's Release build
# (GCC) and on a build with AddressSanitizer and UndefinedBehaviorSanitizer
# (clang), then the concurrency tests once more under ThreadSanitizer (clang),
# and fuzzes what devices send for a bounded time. Before any build it checks
# the tree's layering, that docs/stores.md and the code cite each other, and
# its formatting; after the first it checks that the README's build compiles
# nothing otherwise, and the installed SDK. The runs that mostly wait go side
# by side, the TSan and fuzzing builds beside the Release runs at the lowest
# priority (see side_by_side). At the end it prints where the time went.
# Usage: tools/test.sh [--quick]   (--quick: the Release run only)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/tools/setup.sh"
jobs="$(nproc)"
werror=OFF
if [[ "${CI:-}" == "true" ]]; then werror=ON; fi

# The builds here start from scratch: each target's files are compiled in one
# batch, and each test program runs as a few shards rather than one process
# per test case (see MOVRA_UNITY_BUILD and MOVRA_TEST_SHARDS).
shards=3

# Compiler caching when the machine has it; never required.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

timings=()
started=$SECONDS
scratch="$(mktemp -d)"
side_pids=()
record() {
  timings+=("$(awk -v l="$1" -v s="$2" 'BEGIN { printf "%-40s %6.1f min", l, s / 60 }')")
}
# phase <label> <command...>: runs the command and records its minutes.
phase() {
  local label="$1" begin=$SECONDS
  shift
  "$@"
  record "$label" $((SECONDS - begin))
}
print_timings() {
  echo "== where the time went =="
  printf '%s\n' "${timings[@]}"
  awk -v s=$((SECONDS - started)) 'BEGIN { printf "%-40s %6.1f min\n", "total", s / 60 }'
}
stop_side_runs() {
  local pid
  for pid in "${side_pids[@]}"; do kill -- -"$pid" 2>/dev/null || true; done
}
trap 'print_timings; stop_side_runs; rm -rf "$scratch"' EXIT

# side_by_side <label> <command> [<label> <command>...]: runs the commands (a
# word each: a function) at once, each in its own process group and with its
# output kept aside; then prints each one's output and records its minutes,
# and fails when one failed. For runs that wait far more than they compute
# (test runs, which wait on devices, children and flushes; configurations),
# and beside them, at the lowest priority, a build that takes what they
# leave. Two builds never go side by side at one priority (the fuzzing
# build goes beside the TSan build at idle priority), nor a build beside the
# sanitizer runs, which compute most of the time: beside each other they
# take longer than one after the other.
side_by_side() {
  local labels=() count=0 i seconds status failed=0
  side_pids=()
  set -m
  while (($# >= 2)); do
    labels+=("$1")
    (
      trap - EXIT
      # For side_step, in this command's subshell only.
      # shellcheck disable=SC2030
      side_index=$count
      begin=$SECONDS
      status=0
      "$2" >"$scratch/side$count.log" 2>&1 || status=$?
      echo "$((SECONDS - begin)) $status" >"$scratch/side$count.result"
    ) &
    side_pids+=("$!")
    count=$((count + 1))
    shift 2
  done
  set +m
  for ((i = 0; i < count; i++)); do
    wait "${side_pids[$i]}" || true
  done
  side_pids=()
  for ((i = 0; i < count; i++)); do
    cat "$scratch/side$i.log"
    read -r seconds status <"$scratch/side$i.result"
    record "${labels[$i]}" "$seconds"
    if [[ -e "$scratch/side$i.steps" ]]; then
      while IFS=$'\t' read -r label seconds; do record "  $label" "$seconds"; done <"$scratch/side$i.steps"
    fi
    if ((status != 0)); then
      echo "test.sh: ${labels[$i]} failed ($status)" >&2
      failed=$status
    fi
  done
  if ((failed != 0)); then exit "$failed"; fi
  return 0
}
# side_step <label> <command...>: within a command of side_by_side, runs a
# step of it and records the step's minutes under the command's.
side_step() {
  local label="$1" begin=$SECONDS
  shift
  "$@" || return
  # shellcheck disable=SC2031
  printf '%s\t%s\n' "$label" $((SECONDS - begin)) >>"$scratch/side$side_index.steps"
}

# suite_configure <build dir> <cmake args...>, suite_build <build dir>
# [targets...], suite_test <build dir> [ctest args...]
suite_configure() {
  local dir="$1"
  shift
  cmake -S "$root" -B "$root/build/$dir" -G Ninja -DMOVRA_TEST_SHARDS="$shards" "${launcher[@]}" "$@" >/dev/null
}
suite_build() {
  local dir="$1"
  shift
  local targets=()
  if (($# > 0)); then targets=(--target "$@"); fi
  cmake --build "$root/build/$dir" -j "$jobs" "${targets[@]}"
}
suite_test() {
  local dir="$1"
  shift
  ctest --test-dir "$root/build/$dir" --output-on-failure -j "$jobs" --timeout 300 "$@"
}

# The checks of the tree go beside the configurations, before any build.
layering_check() { "$root/tools/check-layers.sh"; }
stores_page_check() { python3 "$root/tools/check_stores_page.py" "$root"; }
format_check() { "$root/tools/check-format.sh"; }

# Line tables are all the debug information the sanitizer runs need (their
# reports name functions, files and lines); full -g costs a tenth of a Debug
# build's compile time.
debug_flags="-g1"
debug_args=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=$debug_flags" "-DCMAKE_C_FLAGS_DEBUG=$debug_flags")
# The sanitizer builds use clang-16, which compiles this code with its
# sanitizers three times faster than GCC 12 does; the Release build
# stays with GCC, the compiler the library is shipped with, so every test runs
# under both. MOVRA_SANITIZER_COMPILER=gcc builds the sanitizer runs with GCC.
case "${MOVRA_SANITIZER_COMPILER:-clang}" in
  clang) debug_args+=(-DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16) ;;
  gcc) debug_args+=(-DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++) ;;
  *)
    echo "test.sh: MOVRA_SANITIZER_COMPILER is clang or gcc" >&2
    exit 2
    ;;
esac

# The test programs whose code runs threads.
concurrency_tests="platform_tests core_topic_pubsub_tests core_diagnostics_tests core_debug_trace_tests"
concurrency_tests+=" core_sdk_runtime_tests ffi_tests ffi_c_topics_test ffi_c_runtime_test"
concurrency_tests+=" core_channel_tests ffi_c_callback_waits_test ffi_c_lifecycle_storm_test"
concurrency_tests+=" glove_direct_tests glove_receiver_broker_tests glove_frame_processor_tests"
concurrency_tests+=" glove_receiver_driver_tests glove_direct_driver_tests glove_discovery_run_tests"
concurrency_tests+=" glove_preparation_tests ffi_c_glove_sim_test ffi_c_glove_unplug_test"
concurrency_tests+=" glove_haptics_control_tests ffi_c_glove_lifecycle_test ffi_c_glove_factory_test"
concurrency_tests+=" ffi_c_discovery_test ffi_c_catalog_test ffi_c_glove_topics_test ffi_c_external_glove_test"
concurrency_tests+=" glove_serial_instance_tests ffi_c_glove_device_test"
concurrency_tests+=" algorithms_route_worker_tests algorithm_packages_locking_tests"
concurrency_tests+=" algorithms_capture_coordinator_tests algorithms_capture_interaction_tests terminal_progress_tests terminal_hook_tests"
concurrency_tests+=" algorithms_runtime_tests algorithms_services_tests ffi_c_bounded_texts_test hand_retargeter_tests hand_calibrator_tests"
concurrency_tests+=" ffi_c_automatic_calibration_test ffi_c_stalled_step_test ffi_c_console_end_test ffi_c_destroy_during_step_test ffi_c_lost_glove_test"
concurrency_tests+=" ffi_c_console_texts_test ffi_c_refusal_details_test"
concurrency_tests+=" ffi_c_receiver_sim_test"
concurrency_tests+=" ffi_c_calibration_two_programs_test"
# The stores' own tests and the calibration session's: saves, loads, sweeps
# and a session's commits on threads of one process, so that ThreadSanitizer
# checks their data and the order of the locks of a save that it sees (the
# persistence, calibration store, session commit and source generation
# locks; the saves, gate and content locks are file locks, which it does not
# see, taken in their one order inside platform::FolderLock).
# Proves L5 (docs/stores.md).
concurrency_tests+=" algorithms_calibration_session_tests algorithms_calibration_store_tests algorithms_capture_store_tests"

asan_args=("${debug_args[@]}" -DMOVRA_WERROR="$werror" -DMOVRA_UNITY_BUILD=ON
  "-DMOVRA_SANITIZE=address,undefined" -DMOVRA_BUILD_BENCH=OFF)
tsan_args=("${debug_args[@]}" -DMOVRA_WERROR="$werror" -DMOVRA_UNITY_BUILD=ON
  -DMOVRA_SANITIZE=thread -DMOVRA_BUILD_BENCH=OFF)
quick=""
if [[ "${1:-}" == "--quick" ]]; then quick=1; fi

# clang allocates through malloc, which backs its memory with huge pages when
# asked: a seventh fewer seconds per file, from far fewer page faults. GCC
# keeps most of its memory in its own mappings and gains nothing.
with_clang_memory() { GLIBC_TUNABLES=glibc.malloc.hugetlb=1 "$@"; }

# The Release build is the README's ("Installing and linking"), warnings as
# errors whatever CI says (a user's first build prints no warning), with the
# tests and benchmarks added, the benchmarks compiled as the test code is
# (MOVRA_LIGHT_BENCH_CODE), to check that they build; every target's files
# in batches, as a Release build compiles them. So one build both feeds the
# tests and is the README's: tools/same_objects.py proves that the README's
# tree, configured as the README says, would compile nothing this one did not
# compile the same way; where it would, the README's tree is built as well.
release_args=(-DCMAKE_BUILD_TYPE=Release -DMOVRA_WERROR=ON -DMOVRA_LIGHT_BENCH_CODE=ON)
readme_tree="$root/build/readme-release"
readme_targets=(movra_sdk glove_sim receiver_sim movra_example_package movra_store_tool)
readme_configure=(cmake -S "$root" -B "$readme_tree" -G Ninja -DCMAKE_BUILD_TYPE=Release
  -DMOVRA_BUILD_TESTS=OFF -DMOVRA_BUILD_BENCH=OFF -DMOVRA_WERROR=ON "${launcher[@]}")
release_configure() { suite_configure release "${release_args[@]}"; }
readme_configure() { "${readme_configure[@]}" >/dev/null; }
asan_configure() { suite_configure asan "${asan_args[@]}"; }
tsan_configure() { suite_configure tsan "${tsan_args[@]}"; }
readme_check() {
  echo "== the README's Release build, warnings as errors =="
  echo "${readme_configure[*]}"
  if python3 "$root/tools/same_objects.py" "$readme_tree" "$root/build/release"; then
    return
  fi
  echo "test.sh: the Release build compiled the README's objects otherwise; building them"
  cmake --build "$readme_tree" -j "$jobs" --target "${readme_targets[@]}"
}
release_test() { suite_test release; }
# The SDK as a user installs it and builds against it.
install_check() { "$root/tools/install-check.sh" "$root/build/release"; }
# Root opens what others cannot (a port in exclusive mode, a file without
# permissions): the tests that skip or pass for root once more as an
# unprivileged user.
unprivileged_tests() { "$root/tools/unprivileged-tests.sh" "$root/build/release"; }
# The TSan build takes, at the lowest priority, what the Release runs leave
# of the processors, and then the rest; the fuzzing build goes beside it
# with only what the TSan build leaves (its last files, its links), so that
# neither waits for the other.
beside_release_runs() {
  renice -n 19 -p "$BASHPID" >/dev/null
  local fuzz_build status=0
  (
    chrt --idle -p 0 "$BASHPID"
    side_step "fuzz: build" with_clang_memory "$root/tools/fuzz-ci.sh" --build-only
  ) >"$scratch/fuzz-build.log" 2>&1 &
  fuzz_build=$!
  # shellcheck disable=SC2086
  side_step "tsan: build" with_clang_memory suite_build tsan $concurrency_tests || status=$?
  wait "$fuzz_build" || status=$?
  cat "$scratch/fuzz-build.log"
  return "$status"
}
fuzz_run() {
  echo "== Fuzzing what devices send (bounded) =="
  "$root/tools/fuzz-ci.sh" --run-only
}
# Stack use after return stays off, as GCC's runtime has it: clang's runtime
# turns it on, and its stack of frames on the heap makes the tests on the
# simulated glove miss the SDK's one-second device deadlines on a busy machine.
asan_test() {
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer =="
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0 UBSAN_OPTIONS=print_stacktrace=1 \
    suite_test asan
}
tsan_test() {
  echo "== ThreadSanitizer (concurrency tests) =="
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    suite_test tsan -L "^(${concurrency_tests// /|})\$"
}

configurations=("checks: layering" layering_check "checks: stores page" stores_page_check
  "checks: formatting" format_check "release: configure" release_configure "readme: configure" readme_configure)
release_runs=("release: test" release_test "release: install check" install_check
  "release: tests unprivileged" unprivileged_tests)
if [[ -z "$quick" ]]; then
  configurations+=("asan: configure" asan_configure "tsan: configure" tsan_configure)
  release_runs+=("tsan and fuzz: builds" beside_release_runs)
fi
side_by_side "${configurations[@]}"
echo "== Release (GCC) =="
phase "release: build" suite_build release
phase "readme: Release build" readme_check
side_by_side "${release_runs[@]}"
if [[ -n "$quick" ]]; then exit 0; fi
phase "asan: build" with_clang_memory suite_build asan
side_by_side "asan: test" asan_test "tsan: test" tsan_test "fuzz: run" fuzz_run
