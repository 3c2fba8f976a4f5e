#!/usr/bin/env bash
# Runs the tests that root passes without trying once more as an unprivileged
# user.
#
# Root passes checks that stop everyone else (a terminal in exclusive mode
# opens for root, a file without permissions reads for root), so these tests
# run here as "nobody" when this script runs as root (through setpriv), and
# as the calling user otherwise. Each program gets a fresh temporary folder
# that the running user owns.
#
#   tools/unprivileged-tests.sh BUILD_DIR
#
# The programs: every test program below BUILD_DIR/glove/serial, the serial
# tests of BUILD_DIR/platform/platform_tests, and the capture store's test of
# a file it may not read. The build folder and the folders above it must be
# readable and searchable by nobody.
set -euo pipefail

if [ $# -ne 1 ] || [ ! -d "$1" ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build=$(cd "$1" && pwd)

programs=()
if [ -x "$build/platform/platform_tests" ]; then
  programs+=("$build/platform/platform_tests --gtest_filter=Serial*")
fi
capture_store="$build/algorithms/capture/store/algorithms_capture_store_tests"
if [ -x "$capture_store" ]; then
  programs+=("$capture_store --gtest_filter=CaptureStoreTest.UnreadableFileFailsFindOnly")
fi
if [ -d "$build/glove/serial" ]; then
  while IFS= read -r program; do
    programs+=("$program")
  done < <(find "$build/glove/serial" -type f -name '*_tests' -perm -u+x | sort)
fi
if [ ${#programs[@]} -eq 0 ]; then
  echo "no test programs to run unprivileged in $build (build them first)" >&2
  exit 2
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if [ "$(id -u)" -eq 0 ]; then
  if ! command -v setpriv > /dev/null; then
    echo "setpriv (util-linux) is needed to run the tests as nobody" >&2
    exit 2
  fi
  group=nogroup
  getent group "$group" > /dev/null || group=nobody
  chown nobody:"$group" "$tmp"
  chmod 700 "$tmp"
  as_user=(setpriv --reuid=nobody --regid="$group" --clear-groups)
  # A checkout in a private folder (root's home, say) is out of nobody's
  # reach: such programs run from a copy in the temporary folder instead.
  mkdir -p "$tmp/bin"
  chmod 755 "$tmp/bin"
  for i in "${!programs[@]}"; do
    program=${programs[$i]%% *}
    if ! "${as_user[@]}" test -x "$program"; then
      copy="$tmp/bin/$(basename "$program")"
      cp "$program" "$copy"
      chmod 755 "$copy"
      programs[$i]="$copy${programs[$i]#"$program"}"
    fi
  done
  chown -R nobody:"$group" "$tmp/bin"
  echo "running the unprivileged tests as nobody"
else
  as_user=()
  echo "running the unprivileged tests as $(id -un)"
fi

failed=0
for entry in "${programs[@]}"; do
  read -r -a command <<< "$entry"
  echo "== ${command[*]}"
  if ! (cd "$tmp" && "${as_user[@]}" env TMPDIR="$tmp" HOME="$tmp" "${command[@]}" --gtest_brief=1); then
    failed=1
  fi
done
exit $failed
