# The glove simulator (tools/glove_sim) for the scripts that drive one,
# sourced: it runs on a pseudo-terminal whose port link is DIR/glove, takes
# its commands ("unplug", "replug", ...) from a pipe this shell holds open on
# descriptor 3, and logs to DIR/sim.log. It quits when that pipe closes.
#
#   glove_sim_start SIM DIR [glove_sim options...]
#       starts it and waits (with a generous deadline) for its port link;
#       sets glove_sim_pid; fails with its log when it does not start
#   glove_sim_stop
#       closes its input and waits for it; does nothing when none runs
glove_sim_pid=""

glove_sim_start() {
  local sim="$1" dir="$2"
  shift 2
  mkfifo "$dir/sim.in"
  "$sim" --link "$dir/glove" "$@" <"$dir/sim.in" >"$dir/sim.log" 2>&1 &
  glove_sim_pid=$!
  exec 3>"$dir/sim.in"
  for _ in $(seq 600); do
    [[ -e "$dir/glove" ]] && return 0
    kill -0 "$glove_sim_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "the glove simulator did not start; its log: $(cat "$dir/sim.log")" >&2
  return 1
}

glove_sim_stop() {
  [[ -n "$glove_sim_pid" ]] || return 0
  exec 3>&- || true
  kill "$glove_sim_pid" 2>/dev/null || true
  wait "$glove_sim_pid" 2>/dev/null || true
  glove_sim_pid=""
}
