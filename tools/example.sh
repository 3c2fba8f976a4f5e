#!/usr/bin/env bash
# Builds the SDK and runs the example application, glove_demo: a simulated
# glove driving a robot hand through an installed algorithm package.
#
#   tools/example.sh [--fresh] [--record FILE] [--seconds N] [config.json]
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
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

usage() {
  echo "usage: tools/example.sh [--fresh] [--record FILE] [--seconds N] [config.json]" >&2
  exit 2
}

demo_args=()
config=""
fresh=0
while (($# > 0)); do
  case "$1" in
    --fresh)
      fresh=1
      shift
      ;;
    --record | --seconds)
      (($# >= 2)) || usage
      demo_args+=("$1" "$2")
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
  echo "example: cannot read $config" >&2
  exit 2
fi

"$root/tools/setup.sh"
build="$root/build/example"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMOVRA_BUILD_TESTS=OFF -DMOVRA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target glove_demo glove_sim movra_example_package >/dev/null

demo="$build/examples/glove_demo"
if [[ -t 1 ]]; then demo_args+=(--terminal); fi

if [[ -n "$config" ]]; then
  exec "$demo" "${demo_args[@]}" "$config"
fi

# The simulated glove. Its commands come through a pipe that this script
# holds open; its log (every line the SDK sends it) is kept after the run.
work="$(mktemp -d "${TMPDIR:-/tmp}/movra-example.XXXXXX")"
log="$build/glove_sim.log"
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
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mkfifo "$work/sim.in"
"$build/tools/glove_sim" --link "$work/glove" --hand right --rate 100 <"$work/sim.in" >"$log" 2>&1 &
sim_pid=$!
exec 3>"$work/sim.in"
for _ in $(seq 100); do
  [[ -e "$work/glove" ]] && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.05
done
if [[ ! -e "$work/glove" ]]; then
  echo "example: the glove simulator did not start; its log:" >&2
  cat "$log" >&2
  exit 1
fi

# The data home of the example's runs, kept between them.
home="$build/home"
if ((fresh)); then rm -rf "$home"; fi
mkdir -p "$home"
export MOVRA_HOME="$home"
package="$build/stub-hand-package.zip"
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
echo "example: simulated glove at $work/glove; unplug it with 'echo unplug > $work/sim.in'," \
  "replug with 'echo replug > $work/sim.in'; its log: $log" >&2

# The demo runs in the background so that a SIGTERM to this script reaches
# it at once; Ctrl-C reaches it directly (same process group) and it ends in
# order, unsubscribing, stopping the runner and the glove, then exiting 0.
"$demo" "${demo_args[@]}" "$work/config.json" &
demo_pid=$!
trap 'kill -TERM "$demo_pid" 2>/dev/null || true' TERM
trap ':' INT
status=0
while :; do
  wait "$demo_pid" && status=0 || status=$?
  kill -0 "$demo_pid" 2>/dev/null || break
done
exit "$status"
