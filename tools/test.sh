#!/usr/bin/env bash
# Builds and runs the whole test suite twice, a RelWithDebInfo build (GCC) and
# a build with AddressSanitizer and UndefinedBehaviorSanitizer (clang), then
# the concurrency tests once more under ThreadSanitizer (clang). Before any build it checks
# the tree's layering, that docs/stores.md and the code cite each other, and its
# formatting; after the first it checks the installed SDK
# and builds the library as the README says, warnings as errors. At the end it
# prints where the time went.
# Usage: tools/test.sh [--quick]   (--quick: the RelWithDebInfo run only)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/tools/setup.sh"
jobs="$(nproc)"
werror=OFF
if [[ "${CI:-}" == "true" ]]; then werror=ON; fi

# The builds here start from scratch: each target's files are compiled in
# batches, and each test program runs as a few shards rather than one process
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
# phase <label> <command...>: runs the command and records its minutes.
phase() {
  local label="$1" begin=$SECONDS
  shift
  "$@"
  timings+=("$(awk -v l="$label" -v s=$((SECONDS - begin)) 'BEGIN { printf "%-34s %6.1f min", l, s / 60 }')")
}
print_timings() {
  echo "== where the time went =="
  printf '%s\n' "${timings[@]}"
  awk -v s=$((SECONDS - started)) 'BEGIN { printf "%-34s %6.1f min\n", "total", s / 60 }'
}
trap 'print_timings; if [[ -n "${beside_pid:-}" ]]; then kill "$beside_pid" 2>/dev/null || true; fi; rm -rf "$scratch"' EXIT

# phase_beside <label> <command...>: starts the command in the background,
# its output kept aside; phase_join waits for it, prints that output and
# records its minutes (marked "beside"), failing when the command failed.
# For a build next to test runs, which leave most cores idle while they wait
# on devices, children and flushes.
beside_pid=""
beside_label=""
phase_beside() {
  beside_label="$1"
  shift
  (
    begin=$SECONDS
    status=0
    "$@" >"$scratch/beside.log" 2>&1 || status=$?
    echo "$((SECONDS - begin)) $status" >"$scratch/beside.result"
  ) &
  beside_pid=$!
}
phase_join() {
  [[ -n "$beside_pid" ]] || return 0
  wait "$beside_pid" || true
  beside_pid=""
  cat "$scratch/beside.log"
  local seconds status
  read -r seconds status <"$scratch/beside.result"
  timings+=("$(awk -v l="$beside_label (beside)" -v s="$seconds" 'BEGIN { printf "%-34s %6.1f min", l, s / 60 }')")
  if ((status != 0)); then
    echo "test.sh: $beside_label failed ($status)" >&2
    exit "$status"
  fi
}

# run_suite <name> <build dir> <ctest label regex or ""> <targets or ""> <cmake args...>
run_suite() {
  local name="$1" dir="$2" labels="$3" targets="$4"
  shift 4
  phase "$name: configure" cmake -S "$root" -B "$root/build/$dir" -G Ninja -DMOVRA_WERROR="$werror" \
    -DMOVRA_UNITY_BUILD=ON -DMOVRA_TEST_SHARDS="$shards" "${launcher[@]}" "$@" >/dev/null
  if [[ -n "$targets" ]]; then
    # shellcheck disable=SC2086
    phase "$name: build" cmake --build "$root/build/$dir" -j "$jobs" --target $targets
  else
    phase "$name: build" cmake --build "$root/build/$dir" -j "$jobs"
  fi
  local filter=()
  if [[ -n "$labels" ]]; then filter=(-L "$labels"); fi
  phase "$name: test" ctest --test-dir "$root/build/$dir" --output-on-failure -j "$jobs" --timeout 300 "${filter[@]}"
}

phase "checks: layering" "$root/tools/check-layers.sh"
phase "checks: stores page" python3 "$root/tools/check_stores_page.py" "$root"
phase "checks: formatting" "$root/tools/check-format.sh"

# Line tables are all the debug information a test run needs (sanitizer
# reports and backtraces name functions, files and lines); full -g costs a
# quarter of the optimised build's compile time and a tenth of a Debug one's.
rel_flags="-O2 -g1 -DNDEBUG"
debug_flags="-g1"
rel_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$rel_flags" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$rel_flags")
debug_args=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=$debug_flags" "-DCMAKE_C_FLAGS_DEBUG=$debug_flags")
# The sanitizer builds use clang-16, which compiles this code with its
# sanitizers three times faster than GCC 12 does; the RelWithDebInfo build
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

# The README's own build ("Installing and linking") and its tools (the
# simulator, the stand-in package, the store tool), with warnings as errors
# whatever CI says: a user's first build prints no warning. It shares no
# object with the other builds (Release flags, no batches), so it compiles
# beside the RelWithDebInfo test runs, which wait far more than they compute.
readme_release=(cmake -S "$root" -B "$root/build/readme-release" -G Ninja -DCMAKE_BUILD_TYPE=Release
  -DMOVRA_BUILD_TESTS=OFF -DMOVRA_BUILD_BENCH=OFF -DMOVRA_WERROR=ON "${launcher[@]}")
readme_targets=(movra_sdk glove_sim receiver_sim movra_example_package movra_store_tool)
readme_build() {
  echo "== the README's Release build, warnings as errors =="
  echo "${readme_release[*]}"
  "${readme_release[@]}" >/dev/null || return
  echo "cmake --build $root/build/readme-release --target ${readme_targets[*]}"
  cmake --build "$root/build/readme-release" -j "$jobs" --target "${readme_targets[@]}" || return
}

echo "== RelWithDebInfo =="
# The benchmarks are built here, not run: at -O1, as the test code is
# (MOVRA_LIGHT_BENCH_CODE), so that they cost what a test program costs.
rel_args+=(-DMOVRA_LIGHT_BENCH_CODE=ON)
rel_configure_and_build() {
  phase "rel: configure" cmake -S "$root" -B "$root/build/rel" -G Ninja -DMOVRA_WERROR="$werror" \
    -DMOVRA_UNITY_BUILD=ON -DMOVRA_TEST_SHARDS="$shards" "${launcher[@]}" "${rel_args[@]}" >/dev/null
  phase "rel: build" cmake --build "$root/build/rel" -j "$jobs"
}
rel_configure_and_build
phase_beside "readme: Release configure and build" readme_build
phase "rel: test" ctest --test-dir "$root/build/rel" --output-on-failure -j "$jobs" --timeout 300
# The SDK as a user installs it and builds against it.
phase "rel: install check" "$root/tools/install-check.sh" "$root/build/rel"
# Root opens what others cannot (a port in exclusive mode, a file without
# permissions): the tests that skip or pass for root once more as an
# unprivileged user.
phase "rel: tests unprivileged" "$root/tools/unprivileged-tests.sh" "$root/build/rel"
phase_join
if [[ "${1:-}" != "--quick" ]]; then
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer =="
  # Stack use after return stays off, as GCC's runtime has it: clang's
  # runtime turns it on, and its stack of frames on the heap makes the tests
  # on the simulated glove miss the SDK's one-second device deadlines on a
  # busy machine.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0 UBSAN_OPTIONS=print_stacktrace=1 \
    run_suite asan asan "" "" "${debug_args[@]}" -DMOVRA_SANITIZE=address,undefined -DMOVRA_BUILD_BENCH=OFF
  echo "== ThreadSanitizer (concurrency tests) =="
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    run_suite tsan tsan "^(${concurrency_tests// /|})\$" "$concurrency_tests" \
      "${debug_args[@]}" -DMOVRA_SANITIZE=thread -DMOVRA_BUILD_BENCH=OFF
  echo "== Fuzzing what devices send (bounded) =="
  phase "fuzz: build and run" "$root/tools/fuzz-ci.sh"
fi
