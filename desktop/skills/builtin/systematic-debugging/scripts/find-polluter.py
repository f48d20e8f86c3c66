#!/usr/bin/env python3
# Finds the test that leaves state behind which makes a later test fail, by
# running the victim after halves of the candidate list.
#
# usage: find-polluter.py --victim TEST --cmd "TEST COMMAND" [--repeat N] CANDIDATE...
#        find-polluter.py --victim TEST --cmd "TEST COMMAND" --from-file LIST
#
# The command is split like a shell would split it and the tests are appended
# as arguments, then the victim. --repeat runs each trial N times and counts a
# trial as failing if any run fails, for polluters that act only sometimes.
import argparse
import shlex
import subprocess
import sys


def victim_passes(cmd, tests, victim, repeat):
    for _ in range(repeat):
        result = subprocess.run(cmd + list(tests) + [victim], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if result.returncode != 0:
            return False
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--victim", required=True)
    parser.add_argument("--cmd", required=True)
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--from-file")
    parser.add_argument("candidates", nargs="*")
    args = parser.parse_args()

    cmd = shlex.split(args.cmd)
    candidates = list(args.candidates)
    if args.from_file:
        with open(args.from_file) as f:
            candidates += [line.strip() for line in f if line.strip() and not line.startswith("#")]
    candidates = [c for c in candidates if c != args.victim]
    if not candidates:
        parser.error("no candidates given")

    print(f"checking that {args.victim} passes alone...")
    if not victim_passes(cmd, [], args.victim, args.repeat):
        sys.exit("the victim fails on its own: this is not pollution by another test")
    print(f"checking that it fails after all {len(candidates)} candidates...")
    if victim_passes(cmd, candidates, args.victim, args.repeat):
        sys.exit("the victim passes after the candidates: no polluter among them (or the failure is flaky)")

    trials = 2
    while len(candidates) > 1:
        half = len(candidates) // 2
        first, second = candidates[:half], candidates[half:]
        print(f"trying {len(first)} of {len(candidates)} candidates...")
        trials += 1
        if not victim_passes(cmd, first, args.victim, args.repeat):
            candidates = first
            continue
        trials += 1
        if not victim_passes(cmd, second, args.victim, args.repeat):
            candidates = second
            continue
        print("the failure needs tests from both halves together:", file=sys.stderr)
        for c in candidates:
            print(f"  {c}", file=sys.stderr)
        sys.exit(1)

    print(f"polluter: {candidates[0]} (after {trials} trials)")


if __name__ == "__main__":
    main()
