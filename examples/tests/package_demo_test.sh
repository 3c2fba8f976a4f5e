#!/usr/bin/env bash
# The example application's path through an installed package, against a
# simulated glove and a fresh data home, each run ended by a count of joint
# commands (with a generous time limit), not by the clock:
#   1. the package is installed, every capture stage is confirmed, the
#      calibration job completes, and the recorded joint commands of
#      hand.robot.right come from retargeting with rising sequence and
#      source time and finite joints;
#   2. a second run finds the package and the calibration: no capture;
#   3. a truncated archive ends the demo non-zero with the store's code;
#   4. the terminal view, on a fresh data home: the package line, the
#      events and the SDK's diagnostics stay above the bars, which are
#      redrawn in place without clearing the screen.
# usage: package_demo_test.sh GLOVE_DEMO GLOVE_SIM EXAMPLE_PACKAGE
set -euo pipefail
demo=$1
sim=$2
make_package=$3
work=$(mktemp -d)
# shellcheck source=tools/glove-sim-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../tools/glove-sim-lib.sh"
cleanup() {
  glove_sim_stop
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "package_demo_test: $*" >&2
  exit 1
}

glove_sim_start "$sim" "$work" --hand right --rate 100 || fail "no simulated glove"
"$make_package" "$work/stub.zip" || fail "the package archive was not written"
cat >"$work/config.json" <<JSON
{"devices":[{"type":"glove","name":"demo","side":"right","connection":{"kind":"serial","port":"$work/glove"}}],
 "targets":[{"type":"hand","name":"robot","side":"right","source":{"type":"glove","name":"demo"},
             "algorithms":[{"id":"stub.hand"}]}],
 "algorithms":{"calibration":{"interaction":"external"}}}
JSON
export MOVRA_HOME="$work/home"
mkdir -p "$MOVRA_HOME"

run_demo() { # OUT RECORD ARCHIVE: 60 commands, at most 10 minutes
  local status=0
  "$demo" --package "$3" --output hand.robot.right --record "$2" --commands 60 --seconds 600 \
    "$work/config.json" >"$1" 2>"$1.err" || status=$?
  return $status
}

# 1. The first run: install, capture, calibration, commands.
run_demo "$work/out1.txt" "$work/joints1.jsonl" "$work/stub.zip" ||
  fail "the first run failed: $(cat "$work/out1.txt.err")"
for line in "package stub.hand 1.0.0 installed" "capture: confirmed stage open" \
  "capture: confirmed stage fist" "capture: completed" "calibration: job hand.robot.right completed"; do
  grep -qxF "$line" "$work/out1.txt" || fail "the first run did not print '$line': $(cat "$work/out1.txt")"
done
grep -q '^command 1 seq ' "$work/out1.txt" || fail "no command line: $(cat "$work/out1.txt")"
python3 - "$work/joints1.jsonl" <<'PY' || fail "the recorded joint commands are wrong"
import json, math, sys
lines = [json.loads(line) for line in open(sys.argv[1])]
assert len(lines) >= 60, len(lines)
for before, after in zip(lines, lines[1:]):
    assert after["topic_sequence"] > before["topic_sequence"], (before, after)
    assert after["source_time"] > before["source_time"], (before, after)
for line in lines:
    value = line["value"]
    assert value["target"] == "hand.robot.right" and value["source"] == "retargeting", value
    assert value["joints"] and all(isinstance(v, float) and math.isfinite(v) for v in value["joints"].values()), value
PY

# 2. Again with the same data home: nothing to capture or calibrate.
run_demo "$work/out2.txt" "$work/joints2.jsonl" "$work/stub.zip" ||
  fail "the second run failed: $(cat "$work/out2.txt.err")"
grep -qxF "package stub.hand 1.0.0 already_installed" "$work/out2.txt" ||
  fail "the second run did not find the package installed: $(cat "$work/out2.txt")"
if grep -q '^capture:' "$work/out2.txt"; then fail "the second run captured again: $(cat "$work/out2.txt")"; fi
grep -q '^command 1 seq ' "$work/out2.txt" || fail "no command line in the second run: $(cat "$work/out2.txt")"

# 3. A truncated archive.
size=$(stat -c %s "$work/stub.zip")
head -c $((size / 2)) "$work/stub.zip" >"$work/truncated.zip"
status=0
run_demo "$work/out3.txt" "$work/joints3.jsonl" "$work/truncated.zip" || status=$?
[[ $status -ne 0 ]] || fail "a truncated archive was installed"
grep -q '"code":"InvalidArchive"' "$work/out3.txt.err" ||
  fail "the truncated archive's failure lacks its code: $(cat "$work/out3.txt.err")"
# 4. The terminal view (--terminal, into a file here): a capture on a fresh
# data home, whose stages await an answer, so the SDK warns of them on
# standard error while the bars are drawn.
export MOVRA_HOME="$work/home4"
mkdir -p "$MOVRA_HOME"
status=0
"$demo" --terminal --package "$work/stub.zip" --output hand.robot.right --commands 60 --seconds 600 \
  "$work/config.json" >"$work/out4.txt" 2>"$work/out4.txt.err" || status=$?
[[ $status -eq 0 ]] || fail "the terminal run failed: $(cat "$work/out4.txt.err")"
python3 - "$work/out4.txt" "$work/out4.txt.err" <<'PY' || fail "the terminal view is wrong: $(cat -v "$work/out4.txt" | head -40)"
import re, sys
out = open(sys.argv[1], encoding="utf-8").read()
err = open(sys.argv[2], encoding="utf-8").read()
# Never cleared, never sent home: what scrolled up stays.
assert "\x1b[2J" not in out and "\x1b[H" not in out, "the screen was cleared or the cursor sent home"
# The lines as they end up on the screen's log: each redraw goes back to
# the block's top, erases it and writes the new log lines first.
lines = [re.sub(r"\x1b\[\d+A|\r|\x1b\[J", "", line) for line in out.split("\n")]
assert lines[0] == "package stub.hand 1.0.0 installed", lines[0]
assert lines[1].startswith("source glove."), lines[1]
for wanted in ("capture: confirmed stage open", "capture: completed", "calibration: job hand.robot.right completed"):
    assert wanted in lines, wanted
# The SDK's diagnostics from the gloves' start on came to the log (those of
# the creation come before it, straight to standard error).
diagnostics = [line for line in lines if line.startswith("[movra-sdk][")]
assert any("capture_interaction_required" in line for line in diagnostics), diagnostics
assert "capture_interaction_required" not in err, err
PY
echo "package_demo_test: passed"
