#!/usr/bin/env bash
# Finds the test that leaves state behind which makes a later test fail.
#
# usage: find-polluter.sh VICTIM TEST_COMMAND CANDIDATE...
#   VICTIM        the test that fails when run after others (an argument the
#                 command understands, e.g. a file or a test id)
#   TEST_COMMAND  the command that runs the tests given as extra arguments,
#                 e.g. "npx jest --runInBand" or "python -m pytest -x -q -p no:randomly"
#   CANDIDATE...  the tests that run before the victim in the failing order
#
# It first checks that the victim passes alone and fails after all the
# candidates, then halves the candidate list until one polluter remains.
# Run it from the project folder, on a clean working tree.
set -euo pipefail

if [ "$#" -lt 3 ]; then
  sed -n '2,12p' "$0" >&2
  exit 2
fi

victim=$1
cmd=$2
shift 2
candidates=("$@")

run() {
  # Runs the given tests followed by the victim; succeeds when the victim passes.
  # shellcheck disable=SC2086
  $cmd "$@" "$victim" >/dev/null 2>&1
}

echo "checking that $victim passes alone..."
if ! run; then
  echo "the victim fails on its own: this is not pollution by another test" >&2
  exit 1
fi
echo "checking that it fails after all ${#candidates[@]} candidates..."
if run "${candidates[@]}"; then
  echo "the victim passes after the candidates: no polluter among them (or the failure is flaky)" >&2
  exit 1
fi

while [ "${#candidates[@]}" -gt 1 ]; do
  half=$(( ${#candidates[@]} / 2 ))
  first=("${candidates[@]:0:half}")
  second=("${candidates[@]:half}")
  echo "trying ${#first[@]} of ${#candidates[@]} candidates..."
  if ! run "${first[@]}"; then
    candidates=("${first[@]}")
  elif ! run "${second[@]}"; then
    candidates=("${second[@]}")
  else
    echo "the failure needs tests from both halves together:" >&2
    printf '  %s\n' "${candidates[@]}" >&2
    exit 1
  fi
done

echo "polluter: ${candidates[0]}"
