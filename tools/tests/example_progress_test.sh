#!/usr/bin/env bash
# tools/example.sh refuses a wrong --jobs before it does anything, and the
# progress it shows of a build off a terminal is one line at each tenth of
# the steps, rising to 100%, with every line of the build in the log.
# usage: example_progress_test.sh
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() {
  echo "example_progress_test: $*" >&2
  exit 1
}

# A wrong --jobs: the usage and exit status 2, before setup or a build.
for jobs in "" 0 -3 x 2x 3.5 100000; do
  args=(--jobs)
  [[ -z "$jobs" ]] || args+=("$jobs")
  status=0
  out="$(bash "$root/tools/example.sh" "${args[@]}" 2>&1)" || status=$?
  [[ $status -eq 2 && "$out" == "usage: tools/example.sh "*"[--jobs N]"* ]] ||
    fail "--jobs '$jobs' exited $status: $out"
done

# source=tools/build-progress-lib.sh
source "$root/tools/build-progress-lib.sh"
# Builds of several sizes, Ninja's status lines among other output.
for total in 1 3 10 20 659; do
  : >"$work/log"
  {
    echo "ninja: entering directory"
    for ((i = 1; i <= total; ++i)); do
      echo "[$i/$total] Building CXX object step$i.o"
      ((i % 7)) || echo "warning: a line of the compiler's"
    done
  } >"$work/output"
  build_progress "$work/log" example <"$work/output" 2>"$work/progress"
  cmp -s "$work/output" "$work/log" || fail "$total steps: the log is not the build's output"
  shown=()
  while IFS= read -r line; do
    [[ "$line" =~ ^example:\ built\ ([0-9]+)%\ \(([0-9]+)\ of\ $total\ steps\)$ ]] ||
      fail "$total steps: a line '$line'"
    shown+=("${BASH_REMATCH[1]}")
    ((BASH_REMATCH[2] * 100 / total >= BASH_REMATCH[1])) || fail "$total steps: '$line' says more than done"
  done <"$work/progress"
  if ((${#shown[@]} == 0)) || [[ "${shown[-1]}" != 100 ]]; then fail "$total steps: the last line is not 100%"; fi
  ((total < 10 || ${#shown[@]} == 10)) || fail "$total steps: ${#shown[@]} lines, not one per tenth"
  for ((i = 1; i < ${#shown[@]}; ++i)); do
    ((shown[i] > shown[i - 1] && shown[i] % 10 == 0)) || fail "$total steps: ${shown[*]} does not rise by tenths"
  done
done
echo "example_progress_test: a wrong --jobs is refused; the build's progress is shown by tenths"
