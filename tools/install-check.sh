#!/usr/bin/env bash
# Checks the SDK as a user gets it: installs a built tree into a temporary
# prefix given at install time and once more staged under DESTDIR, and in each
# checks the exact file list, the library's soname, links and exported
# symbols, that the header compiles alone as C11 and as C++17, and that the
# example consumer (examples/consumer) builds with find_package and with
# pkg-config and runs, with no path into the source or build tree. Then it
# builds the README's example programs (examples/minimal, poll_pose and
# answer_capture) against the installed SDK and runs each against the glove
# simulator of the build tree.
# Usage: tools/install-check.sh BUILD_DIR   (a configured and built tree)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if (($# != 1)) || [[ ! -f "$1/CMakeCache.txt" ]]; then
  echo "usage: tools/install-check.sh BUILD_DIR   (a configured and built tree)" >&2
  exit 2
fi
build="$(cd "$1" && pwd)"
cc="${CC:-cc}"
cxx="${CXX:-c++}"

cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
# The version is written once, in the top CMakeLists.txt.
version="$(sed -n 's/^project(movra_sdk VERSION \([0-9][0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
major="${version%%.*}"
libdir="$(cache CMAKE_INSTALL_LIBDIR)"
includedir="$(cache CMAKE_INSTALL_INCLUDEDIR)"
configured_prefix="$(cache CMAKE_INSTALL_PREFIX)"
build_type="$(cache CMAKE_BUILD_TYPE | tr '[:upper:]' '[:lower:]')"
if [[ -z "$version" || -z "$libdir" || -z "$includedir" || -z "$configured_prefix" ]]; then
  echo "install-check: cannot read the version or the install folders of $build" >&2
  exit 2
fi

tmp="$(mktemp -d)"
# shellcheck source=tools/glove-sim-lib.sh
source "$root/tools/glove-sim-lib.sh"
cleanup() {
  glove_sim_stop
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
  echo "install-check: $*" >&2
  exit 1
}

# Every file and link the SDK installs, relative to the prefix. Nothing else
# belongs there: no simulators, stand-in libraries, archives, static parts,
# test programs, benchmarks or examples. A new file is added here on purpose.
expected_files() {
  printf '%s\n' \
    "$includedir/movra/movra.h" \
    "$libdir/cmake/movra/movraConfig.cmake" \
    "$libdir/cmake/movra/movraConfigVersion.cmake" \
    "$libdir/cmake/movra/movraTargets.cmake" \
    "$libdir/cmake/movra/movraTargets-${build_type:-noconfig}.cmake" \
    "$libdir/libmovra_sdk.so" \
    "$libdir/libmovra_sdk.so.$major" \
    "$libdir/libmovra_sdk.so.$version" \
    "$libdir/pkgconfig/movra.pc" | LC_ALL=C sort
}

# no_tree_paths <what> <file...>: none of the files names the source or build tree.
no_tree_paths() {
  local what="$1"
  shift
  if grep -F -e "$root" -e "$build" "$@"; then
    fail "$what names the source or build tree (above)"
  fi
}

# check_tree <label> <prefix>: the installed tree at <prefix>.
check_tree() {
  local label="$1" prefix="$2"
  local lib="$prefix/$libdir" work="$tmp/work-$label"
  mkdir -p "$work"
  echo "-- $label: $prefix"

  if ! diff -u <(expected_files) <(cd "$prefix" && find . -mindepth 1 ! -type d -printf '%P\n' | LC_ALL=C sort); then
    fail "$label: the installed files differ from the SDK's list (- expected, + installed)"
  fi
  if [[ -n "$(find "$prefix" -type d -empty)" ]]; then
    fail "$label: empty folders installed: $(find "$prefix" -type d -empty)"
  fi

  # The library, its soname link and the development link.
  [[ -f "$lib/libmovra_sdk.so.$version" && ! -L "$lib/libmovra_sdk.so.$version" ]] ||
    fail "$label: libmovra_sdk.so.$version is not a file"
  [[ "$(readlink "$lib/libmovra_sdk.so.$major")" == "libmovra_sdk.so.$version" ]] ||
    fail "$label: libmovra_sdk.so.$major does not link to libmovra_sdk.so.$version"
  [[ "$(readlink "$lib/libmovra_sdk.so")" == "libmovra_sdk.so.$major" ]] ||
    fail "$label: libmovra_sdk.so does not link to libmovra_sdk.so.$major"
  local dynamic
  dynamic="$(readelf -d "$lib/libmovra_sdk.so.$version")"
  grep -q "(SONAME).*\[libmovra_sdk\.so\.$major\]" <<<"$dynamic" ||
    fail "$label: the soname is not libmovra_sdk.so.$major: $(grep SONAME <<<"$dynamic")"
  if grep -E "\((RPATH|RUNPATH)\)" <<<"$dynamic"; then fail "$label: the installed library keeps a search path"; fi
  cmake -DLIB="$lib/libmovra_sdk.so.$version" -DEXPECTED="$root/ffi/tests/exported_symbols.txt" \
    -P "$root/ffi/tests/check_exports.cmake" >/dev/null || fail "$label: the exported symbols differ from the list"

  # The header on its own, as a C and as a C++ program would include it.
  local warnings=(-Wall -Wextra -Wpedantic -Werror)
  echo '#include <movra/movra.h>' >"$work/header.c"
  "$cc" -std=c11 "${warnings[@]}" -I"$prefix/$includedir" -fsyntax-only "$work/header.c" ||
    fail "$label: movra.h does not compile alone as C11"
  "$cxx" -std=c++17 "${warnings[@]}" -I"$prefix/$includedir" -fsyntax-only -x c++ "$work/header.c" ||
    fail "$label: movra.h does not compile alone as C++17"

  # The package files find the prefix from where they lie.
  no_tree_paths "$label: an installed package file" "$lib/pkgconfig/movra.pc" "$lib"/cmake/movra/*.cmake
  grep -qx "Version: $version" "$lib/pkgconfig/movra.pc" || fail "$label: movra.pc does not give Version: $version"

  # The consumer, copied out of the source tree, so its commands name only
  # its own folder and the prefix.
  cp -r "$root/examples/consumer" "$work/src"
  cp "$root/examples/printable.h" "$work/"
  cmake -S "$work/src" -B "$work/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON -DCMAKE_C_COMPILER="$cc" >"$work/cmake.log" 2>&1 ||
    { cat "$work/cmake.log" >&2; fail "$label: the consumer does not configure with find_package(movra)"; }
  [[ "$(sed -n 's/^movra_DIR:[A-Z]*=//p' "$work/cmake-build/CMakeCache.txt")" == "$lib/cmake/movra" ]] ||
    fail "$label: find_package(movra) took $(sed -n 's/^movra_DIR:[A-Z]*=//p' "$work/cmake-build/CMakeCache.txt")"
  cmake --build "$work/cmake-build" >"$work/build.log" 2>&1 ||
    { cat "$work/build.log" >&2; fail "$label: the consumer does not build with find_package(movra)"; }
  ninja -C "$work/cmake-build" -t commands >"$work/commands.txt"
  no_tree_paths "$label: the find_package consumer's build commands" "$work/commands.txt"
  run_consumer "$label (find_package)" "$prefix" "$work/cmake-build/consumer"

  local pc_flags
  pc_flags="$(PKG_CONFIG_LIBDIR="$lib/pkgconfig" PKG_CONFIG_PATH="" pkg-config --cflags --libs movra)" ||
    fail "$label: pkg-config does not find movra"
  [[ "$(PKG_CONFIG_LIBDIR="$lib/pkgconfig" PKG_CONFIG_PATH="" pkg-config --modversion movra)" == "$version" ]] ||
    fail "$label: pkg-config gives another version"
  echo "$pc_flags" >"$work/pkg-config.txt"
  no_tree_paths "$label: pkg-config's flags" "$work/pkg-config.txt"
  # shellcheck disable=SC2086
  "$cc" -std=c11 "${warnings[@]}" "$work/src/consumer.c" $pc_flags -o "$work/pc-consumer" ||
    fail "$label: the consumer does not build with pkg-config's flags ($pc_flags)"
  LD_LIBRARY_PATH="$lib" run_consumer "$label (pkg-config)" "$prefix" "$work/pc-consumer"
}

# run_consumer <label> <prefix> <program>: it loads the installed library and
# prints the SDK's version.
run_consumer() {
  local label="$1" prefix="$2" program="$3" loaded output
  no_tree_paths "$label: the consumer program's search path" <(readelf -d "$program")
  loaded="$(LD_TRACE_LOADED_OBJECTS=1 "$program" | grep libmovra_sdk)" || fail "$label: the consumer does not load libmovra_sdk"
  [[ "$loaded" == *"=> $prefix/$libdir/libmovra_sdk.so.$major "* ]] ||
    fail "$label: the consumer loads another library: $loaded"
  output="$(MOVRA_HOME="$tmp/home" "$program")" || fail "$label: the consumer failed: $output"
  [[ "$(head -n 1 <<<"$output")" == "movra SDK $version" ]] || fail "$label: the consumer printed: $output"
  echo "   $label: $(head -n 1 <<<"$output"), ran"
}

# check_examples <prefix>: the README's example programs, built with
# pkg-config's flags against the installed SDK, each run against a simulated
# glove with a data home of its own. The simulator, the packages and the store
# tool come from the build tree: none is installed.
check_examples() {
  local prefix="$1" lib="$1/$libdir" work="$tmp/examples" pc_flags tool program
  mkdir -p "$work"
  echo "-- example programs: $prefix"
  for tool in glove_sim movra_example_package movra_store_tool; do
    [[ -x "$build/tools/$tool" ]] || fail "examples: $build/tools/$tool is not built"
  done
  pc_flags="$(PKG_CONFIG_LIBDIR="$lib/pkgconfig" PKG_CONFIG_PATH="" pkg-config --cflags --libs movra)"
  examples_lib="$lib"
  for program in minimal poll_pose answer_capture; do
    # shellcheck disable=SC2086
    "$cc" -std=c11 -Wall -Wextra -Wpedantic -Werror "$root/examples/$program/$program.c" $pc_flags \
      -o "$work/$program" ||
      fail "$program: examples/$program/$program.c does not build with pkg-config's flags ($pc_flags)"
  done
  glove_sim_start "$build/tools/glove_sim" "$work" --hand right --rate 100 || fail "examples: no simulated glove"

  # poll_pose: a glove without a target, whose poses flow only once the
  # program has subscribed to them.
  write_config "$work/poll_pose.json"
  run_example poll_pose "$work/home" "$work/poll_pose.json" 5
  python3 - "$work/poll_pose.out" <<'PY' || fail "poll_pose: the program printed: $(cat "$work/poll_pose.out")"
import json, sys
lines = open(sys.argv[1]).read().splitlines()
assert len(lines) == 5, len(lines)
sequences, times = [], []
for line in lines:
    sequence, value = line.split(" ", 1)
    sequences.append(int(sequence))
    payload = json.loads(value)["payload"]
    assert sorted(payload["fingertip_local"]) == ["index", "middle", "pinky", "ring", "thumb"], payload
    times.append(payload["timestamp_sec"])
assert sequences == sorted(set(sequences)), sequences
assert times == sorted(set(times)), times
PY
  echo "   poll_pose: 5 poses"

  # minimal on a fresh data home with "stub.hand", which needs a
  # calibration: the automatic capture asks for its first confirmation as
  # the glove starts, the program (subscribed before the start) confirms each
  # stage, and the commands come once the calibration fitted from that
  # capture is active.
  write_config "$work/hand.json" stub.hand
  install_package "$work/home-automatic"
  run_example minimal "$work/home-automatic" "$work/hand.json" 20
  check_minimal "confirming stage open" "confirming stage fist"
  echo "   minimal: each stage of the automatic capture confirmed, $(head -n 1 "$work/minimal.out"), 20 commands"

  # answer_capture: the same package in another data home; the program
  # starts the capture itself and confirms each stage from the session's
  # snapshots, then calibrates.
  install_package "$work/home"
  run_example answer_capture "$work/home" "$work/hand.json" stub.hand
  python3 - "$work/answer_capture.out" <<'PY' || fail "answer_capture: the program printed: $(cat "$work/answer_capture.out")"
import json, sys
lines = open(sys.argv[1]).read().splitlines()
assert lines[:3] == ["confirming stage open", "confirming stage fist", "capture completed"], lines
prefix = "calibration records "
assert len(lines) == 4 and lines[3].startswith(prefix), lines
records = json.loads(lines[3][len(prefix):])
assert [r["target"] for r in records] == ["hand.robot.right"], records
PY
  echo "   answer_capture: each stage confirmed, hand.robot.right calibrated"

  # minimal again, as the README runs it after answer_capture: the stored
  # calibration is activated as the glove starts, so no capture is asked for
  # and commands flow at once.
  run_example minimal "$work/home" "$work/hand.json" 20
  check_minimal
  echo "   minimal: the stored calibration, $(head -n 1 "$work/minimal.out"), 20 commands"

  glove_sim_stop
}

# check_minimal [confirmation...]: minimal's output names the glove's
# target, then holds the given confirmations in order, then 20 commands.
check_minimal() {
  python3 - "$tmp/examples/minimal.out" "$@" <<'PY' || fail "minimal: the program printed: $(cat "$tmp/examples/minimal.out")"
import json, re, sys
lines = open(sys.argv[1]).read().splitlines()
confirmations = sys.argv[2:]
assert re.fullmatch(r"commands of hand\.robot\.right from glove\.[^.]+\.right", lines[0]), lines[0]
assert lines[1:1 + len(confirmations)] == confirmations, lines
commands = lines[1 + len(confirmations):]
assert len(commands) == 20, (len(commands), lines)
sequences = []
for line in commands:
    sequence, value = line.split(" ", 1)
    sequences.append(int(sequence))
    value = json.loads(value)
    assert value["target"] == "hand.robot.right" and value["source"] == "retargeting", value
    assert value["joints"], value
assert sequences == sorted(set(sequences)), sequences
PY
}

# run_example <program> <home> <args...>: runs the program built by
# check_examples against the library at $examples_lib, its output in
# $tmp/examples/<program>.out; fails with its standard error unless it
# exits 0.
run_example() {
  local program="$1" home="$2" work="$tmp/examples" status=0
  shift 2
  MOVRA_HOME="$home" LD_LIBRARY_PATH="$examples_lib" timeout 300 "$work/$program" "$@" \
    >"$work/$program.out" 2>"$work/$program.err" </dev/null || status=$?
  ((status == 0)) || fail "$program: the program exited with $status: $(cat "$work/$program.err")"
}

# install_package <home>: the stand-in hand package "stub.hand", installed
# into the data home.
install_package() {
  local home="$1" archive="$tmp/examples/package.zip"
  "$build/tools/movra_example_package" "$archive" || fail "examples: no package archive"
  MOVRA_HOME="$home" "$build/tools/movra_store_tool" install-archive "$archive" >"$tmp/examples/install.json" ||
    fail "examples: the package did not install"
}

# write_config <file> [package id]: one right glove on the simulator's port;
# with a package id also the target hand.robot.right that it serves, whose
# capture the application answers (not the console).
write_config() {
  local file="$1" package="${2:-}" glove
  glove='{"type": "glove", "name": "demo", "side": "right", "connection": {"kind": "serial", "port": "'"$tmp/examples/glove"'"}}'
  if [[ -z "$package" ]]; then
    echo "{\"devices\": [$glove]}" >"$file"
    return
  fi
  cat >"$file" <<JSON
{"devices": [$glove],
 "targets": [{"type": "hand", "name": "robot", "side": "right", "source": {"type": "glove", "name": "demo"},
              "algorithms": [{"id": "$package"}]}],
 "algorithms": {"calibration": {"interaction": "external"}}}
JSON
}

cmake --install "$build" --prefix "$tmp/prefix" >"$tmp/install.log" ||
  { cat "$tmp/install.log" >&2; fail "cmake --install --prefix failed"; }
check_tree prefix "$tmp/prefix"
check_examples "$tmp/prefix"
DESTDIR="$tmp/stage" cmake --install "$build" >"$tmp/install-destdir.log" ||
  { cat "$tmp/install-destdir.log" >&2; fail "cmake --install with DESTDIR failed"; }
# Nothing lands under DESTDIR outside the configured prefix.
outside="$(find "$tmp/stage" ! -type d ! -path "$tmp/stage$configured_prefix/*")"
[[ -z "$outside" ]] || fail "DESTDIR holds files outside the prefix $configured_prefix: $outside"
check_tree destdir "$tmp/stage$configured_prefix"
echo "install-check: the installed SDK $version is complete, exact and usable"
