# shellcheck shell=bash
# How far a Ninja build is, for the scripts that run a long one
# (tools/example.sh), sourced:
#
#   build_progress LOG LABEL
#       reads the build's output on standard input, appends every line to
#       LOG, and tells on standard error how far the build is: on a terminal
#       one bar redrawn in place, else one line at each tenth of its steps
#       ("LABEL: built 30% (198 of 659 steps)"), so that a build of many
#       minutes on a busy machine is seen to move.
#
# The steps are read from Ninja's status lines, "[done/total] ..." at their
# start (its default NINJA_STATUS); other lines only go to the log.

build_progress() {
  local log="$1" label="$2" line built total percent shown=-1 bar=0 filled
  local marks
  while IFS= read -r line || [[ -n "$line" ]]; do
    printf '%s\n' "$line" >>"$log"
    [[ "$line" =~ ^\[([0-9]+)/([0-9]+)\] ]] || continue
    built=${BASH_REMATCH[1]}
    total=${BASH_REMATCH[2]}
    ((total > 0)) || continue
    if [[ -t 2 ]]; then
      percent=$((built * 100 / total))
      ((percent != shown)) || continue
      filled=$((percent * 30 / 100))
      printf -v marks '%*s' "$filled" ''
      printf '\r%s: building [%-30s] %3d%% (%d of %d steps)' "$label" "${marks// /#}" "$percent" "$built" \
        "$total" >&2
      bar=1
    else
      # The tenths reached, as a percentage.
      percent=$((built * 10 / total))
      percent=$((percent * 10))
      ((percent > shown && percent > 0)) || continue
      echo "$label: built $percent% ($built of $total steps)" >&2
    fi
    shown=$percent
  done
  if ((bar)); then echo >&2; fi
}
