#!/usr/bin/env bash
# Builds the SDK and runs the example application, glove_demo: a simulated
# glove driving a robot hand through an installed algorithm package.
#
#   tools/example.sh [--fresh] [--jobs N] [--record FILE] [--seconds N] [config.json]
#
# Without a configuration file it starts the glove simulator (tools/glove_sim)
# on a pseudo-terminal whose port link sits in a temporary folder; the
# simulated hand slowly opens and closes. It builds the stand-in hand package
# as a ZIP (movra_example_package, a tool of the build tree, never installed)
# and writes a configuration with that glove, the target {"type":"hand",
# "name":"robot","side":"right"} naming the package, and the calibration's
# interaction "external". The demo installs the package into the data home
# kept in build/example/home (--fresh empties it first), confirms each
# capture stage itself through "glove.capture.action", prints each
# calibration job state and then shows the joint commands of
# "hand.robot.right": on a terminal one bar per joint redrawn in place,
# piped one line per command. A second run finds the package installed and
# the calibration stored, so the commands start without a capture. The
# simulator is stopped and the folder removed however the run ends.
#
# With a configuration file it drives that and starts no simulator; the
# demo then shows the glove's poses.
#
# Each step says what it does on standard error, the build with where its
# log is and how far it is (the first build takes minutes: a bar on a
# terminal, else a line at each tenth of its steps), and the last line says
# why the run ended: --seconds elapsed, Ctrl-C or SIGTERM, or an error.
# --jobs N builds with N jobs at once (default: the machine's cores), for a
# machine that is shared or short of memory.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=tools/build-progress-lib.sh
source "$root/tools/build-progress-lib.sh"

say() { echo "example: $*" >&2; }

usage() {
  echo "usage: tools/example.sh [--fresh] [--jobs N] [--record FILE] [--seconds N] [config.json]" >&2
  exit 2
}

demo_args=()
config=""
fresh=0
seconds=""
jobs=""
while (($# > 0)); do
  case "$1" in
    --fresh)
      fresh=1
      shift
      ;;
    --jobs)
      if (($# < 2)) || [[ ! "$2" =~ ^[1-9][0-9]{0,3}$ ]]; then usage; fi
      jobs="$2"
      shift 2
      ;;
    --record | --seconds)
      (($# >= 2)) || usage
      demo_args+=("$1" "$2")
      if [[ "$1" == --seconds ]]; then seconds="$2"; fi
      shift 2
      ;;
    -*) usage ;;
    *)
      [[ -z "$config" ]] || usage
      config="$1"
      shift
      ;;
  esac
done
if [[ -n "$config" && ! -r "$config" ]]; then
  say "cannot read $config"
  exit 2
fi

# Why the run ended, said once by cleanup; a step that fails leaves it
# empty, and the exit status tells.
ended=""
work=""
sim_pid=""
exec 3>&-
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [[ -n "$sim_pid" ]]; then
    { echo quit >&3; } 2>/dev/null || true
    exec 3>&- || true
    # The simulator quits at the end of its input; a stuck one is ended.
    for _ in $(seq 50); do
      kill -0 "$sim_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  if [[ -n "$work" ]]; then rm -rf "$work"; fi
  if [[ -z "$ended" ]]; then
    case "$status" in
      0) ended="glove_demo ended" ;;
      130) ended="Ctrl-C" ;;
      143) ended="SIGTERM" ;;
      *) ended="an error (exit status $status; its message is above)" ;;
    esac
  fi
  say "ended: $ended"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

say "checking the build tools (tools/setup.sh installs what tools/debian-packages.txt lists, when missing)"
"$root/tools/setup.sh"
build="$root/build/example"
build_log="$build/build.log"
mkdir -p "$build"
# build_step <what> <command...>: runs a build command into the log; a
# failure shows the log's end.
build_step() {
  local what="$1"
  shift
  if ! "$@" >>"$build_log" 2>&1; then
    say "$what failed; the end of $build_log:"
    tail -n 40 "$build_log" >&2
    return 1
  fi
}
: >"$build_log"
say "configuring the build in $build (log: $build_log)"
build_step "configuring" cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMOVRA_BUILD_TESTS=OFF -DMOVRA_BUILD_BENCH=OFF
jobs="${jobs:-$(nproc)}"
say "building the SDK, glove_demo, the glove simulator and the package tool with $jobs jobs" \
  "(the first build takes several minutes; log: $build_log)"
build_status=0
NINJA_STATUS="[%f/%t] " cmake --build "$build" -j "$jobs" --target glove_demo glove_sim movra_example_package \
  2>&1 | build_progress "$build_log" example || build_status=$?
if ((build_status != 0)); then
  say "building failed; the end of $build_log:"
  tail -n 40 "$build_log" >&2
  exit 1
fi

demo="$build/examples/glove_demo"
if [[ -t 1 ]]; then demo_args+=(--terminal); fi

# run_demo <config>: glove_demo in the background, so that a SIGTERM to this
# script reaches it at once; Ctrl-C reaches it directly (same process group)
# and it ends in order, unsubscribing, stopping the runner and the glove,
# then exiting 0.
run_demo() {
  say "running glove_demo on $1${seconds:+ for $seconds s}; Ctrl-C ends it"
  "$demo" "${demo_args[@]}" "$1" &
  local demo_pid=$! signalled="" status=0
  trap 'signalled=SIGTERM; kill -TERM "$demo_pid" 2>/dev/null || true' TERM
  trap 'signalled=Ctrl-C' INT
  while :; do
    wait "$demo_pid" && status=0 || status=$?
    kill -0 "$demo_pid" 2>/dev/null || break
  done
  if [[ -n "$signalled" ]]; then
    ended="$signalled"
  elif ((status != 0)); then
    ended="an error (glove_demo exited with $status; its message is above)"
  elif [[ -n "$seconds" ]]; then
    ended="--seconds $seconds elapsed"
  else
    ended="glove_demo ended"
  fi
  return "$status"
}

if [[ -n "$config" ]]; then
  run_demo "$config" && exit 0 || exit $?
fi

# The simulated glove. Its commands come through a pipe that this script
# holds open; its log (every line the SDK sends it) is kept after the run.
work="$(mktemp -d "${TMPDIR:-/tmp}/movra-example.XXXXXX")"
log="$build/glove_sim.log"
say "starting the glove simulator (its log: $log)"
mkfifo "$work/sim.in"
# The calibration stored in the data home belongs to the glove's serial
# number: every run's simulator reports the same one.
"$build/tools/glove_sim" --link "$work/glove" --serial OGM-SIM-0001 --hand right --rate 100 \
  <"$work/sim.in" >"$log" 2>&1 &
sim_pid=$!
exec 3>"$work/sim.in"
for _ in $(seq 100); do
  [[ -e "$work/glove" ]] && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.05
done
if [[ ! -e "$work/glove" ]]; then
  say "the glove simulator did not start; its log:"
  cat "$log" >&2
  exit 1
fi

# The data home of the example's runs, kept between them.
home="$build/home"
if ((fresh)); then rm -rf "$home"; fi
mkdir -p "$home"
export MOVRA_HOME="$home"
package="$build/stub-hand-package.zip"
say "writing the stand-in hand package stub.hand to $package (data home: $home)"
"$build/tools/movra_example_package" "$package"
demo_args+=(--package "$package" --output hand.robot.right)

cat >"$work/config.json" <<JSON
{
  "devices": [
    {
      "type": "glove",
      "name": "demo",
      "side": "right",
      "connection": {"kind": "serial", "port": "$work/glove"}
    }
  ],
  "targets": [
    {"type": "hand", "name": "robot", "side": "right", "source": {"type": "glove", "name": "demo"},
     "algorithms": [{"id": "stub.hand"}]}
  ],
  "algorithms": {"calibration": {"interaction": "external"}}
}
JSON
say "simulated glove at $work/glove; unplug it with 'echo unplug > $work/sim.in'," \
  "replug with 'echo replug > $work/sim.in'"
run_demo "$work/config.json" && exit 0 || exit $?
