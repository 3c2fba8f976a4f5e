#!/usr/bin/env bash
# Builds the SDK and runs the example application, glove_demo: live hand
# motion from a glove.
#
#   tools/example.sh [--record FILE] [--seconds N] [config.json]
#
# Without a configuration file it starts the glove simulator (tools/glove_sim)
# on a pseudo-terminal whose port link sits in a temporary folder, writes a
# configuration naming that port and drives the simulated hand, which slowly
# opens and closes; the simulator is stopped and the folder removed however
# the run ends. With a configuration file it drives that and starts no
# simulator. On a terminal the demo redraws one bar per finger in place;
# piped, it prints one line per frame.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

usage() {
  echo "usage: tools/example.sh [--record FILE] [--seconds N] [config.json]" >&2
  exit 2
}

demo_args=()
config=""
while (($# > 0)); do
  case "$1" in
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
cmake --build "$build" -j "$(nproc)" --target glove_demo glove_sim >/dev/null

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

cat >"$work/config.json" <<JSON
{
  "devices": [
    {
      "type": "glove",
      "name": "demo",
      "side": "right",
      "connection": {"kind": "serial", "port": "$work/glove"}
    }
  ]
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
