#!/usr/bin/env bash
# The example application as a new user meets it, against a simulated glove
# whose model text carries an escape character:
#   1. it runs 5 s under valgrind without a memory error and prints the
#      glove's texts escaped (the terminal never gets the raw ESC);
#   2. a Ctrl-C in its first moments, with SIGINT ignored by the shell that
#      started it (as a script starts a background job), ends it with exit
#      status 0.
# usage: glove_demo_test.sh GLOVE_DEMO GLOVE_SIM
set -euo pipefail
demo=$1
sim=$2
work=$(mktemp -d)
# shellcheck source=tools/glove-sim-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../tools/glove-sim-lib.sh"
demo_pid=""
cleanup() {
  [[ -n "$demo_pid" ]] && kill -KILL "$demo_pid" 2>/dev/null || true
  glove_sim_stop
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "glove_demo_test: $*" >&2
  exit 1
}

# Waits (up to a generous deadline) until `$1` succeeds.
wait_for() {
  for _ in $(seq 600); do
    if eval "$1"; then return 0; fi
    sleep 0.05
  done
  return 1
}

glove_sim_start "$sim" "$work" --hand right --rate 100 --model $'Max\x1b[2J' || fail "no simulated glove"
cat >"$work/config.json" <<JSON
{"devices":[{"type":"glove","name":"demo","side":"right","connection":{"kind":"serial","port":"$work/glove"}}]}
JSON

# 1. Valgrind, and the escaped model text.
status=0
valgrind --quiet --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
  "$demo" --seconds 5 "$work/config.json" >"$work/out.txt" 2>"$work/err.txt" || status=$?
[[ $status -eq 0 ]] || fail "under valgrind the demo ended with $status: $(cat "$work/err.txt")"
grep -q 'model Max\\u{1b}\[2J' "$work/out.txt" || fail "the model is not shown escaped: $(head -3 "$work/out.txt")"
if grep -q $'\x1b' "$work/out.txt"; then fail "an escape character reached the output"; fi

# 2. A Ctrl-C in the first moments. The configuration is a pipe that the
# test fills only once the signal was sent, so the demo is still reading it,
# before its instance exists; it must still see the signal once its handler
# is installed (SigCgt), and not lose it to the ignored disposition.
mkfifo "$work/config.pipe"
(
  trap '' INT
  exec "$demo" --seconds 600 "$work/config.pipe" >"$work/out2.txt" 2>&1
) &
demo_pid=$!
catches_sigint() {
  local mask
  mask=$(awk '/^SigCgt:/ {print $2}' "/proc/$demo_pid/status" 2>/dev/null) || return 1
  [[ -n "$mask" ]] && (((0x$mask >> 1) & 1))
}
wait_for catches_sigint || fail "the demo does not catch SIGINT while it starts"
sleep 0.02
kill -INT "$demo_pid"
cat "$work/config.json" >"$work/config.pipe"
status=0
for _ in $(seq 600); do
  kill -0 "$demo_pid" 2>/dev/null || break
  sleep 0.05
done
kill -0 "$demo_pid" 2>/dev/null && fail "the demo did not end after Ctrl-C: $(cat "$work/out2.txt")"
wait "$demo_pid" || status=$?
demo_pid=""
[[ $status -eq 0 ]] || fail "after Ctrl-C the demo ended with $status: $(cat "$work/out2.txt")"
echo "glove_demo_test: passed"
