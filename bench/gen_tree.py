#!/usr/bin/env python3
"""Writes a source-like tree for the search benchmarks: by default 50,000
files in nested folders, about 200 MB of text in all, most files small and a
few large, with a handful of lines holding "needle_marker". The same
arguments always give the same tree."""
import argparse
import os
import random

WORDS = ("value index result buffer count handle state config request reply stream "
         "parse encode decode update render compute lookup insert remove check").split()


def line(rng):
    a, b, c = rng.choice(WORDS), rng.choice(WORDS), rng.choice(WORDS)
    kind = rng.randrange(5)
    if kind == 0:
        return f"    auto {a}_{b} = {c}({rng.randrange(1000)}, \"{a}\");\n"
    if kind == 1:
        return f"  if ({a} != nullptr && {b}.{c}() > {rng.randrange(100)}) return {a};\n"
    if kind == 2:
        return f"// {a} {b} {c}: keeps the {a} of the {b} until the {c} ends\n"
    if kind == 3:
        return f"void {a.capitalize()}{b.capitalize()}(const {c.capitalize()}& {a});\n"
    return f"    {a}.{b}({c}, {rng.randrange(1 << 16)});\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("root")
    ap.add_argument("--files", type=int, default=50000)
    ap.add_argument("--mb", type=int, default=200)
    ap.add_argument("--needles", type=int, default=25)
    args = ap.parse_args()
    rng = random.Random(7)
    pool = "".join(line(rng) for _ in range(20000))
    total = args.mb * 1000 * 1000
    # Sizes: most files a few KB, one in a hundred ten times larger.
    weights = [10 if i % 100 == 0 else 1 for i in range(args.files)]
    unit = total / sum(weights)
    needles = set(rng.sample(range(args.files), min(args.needles, args.files)))
    for i in range(args.files):
        folder = os.path.join(args.root, f"pkg{i % 40}", f"mod{(i // 40) % 25}", f"part{i % 5}")
        os.makedirs(folder, exist_ok=True)
        size = int(unit * weights[i])
        start = rng.randrange(len(pool) - size) if size < len(pool) else 0
        text = (pool * (size // len(pool) + 1))[start:start + size]
        cut = text.rfind("\n")
        text = text[: cut + 1] if cut > 0 else text + "\n"
        if i in needles:
            mid = text.find("\n", len(text) // 2) + 1
            text = text[:mid] + "    needle_marker(); // the line to find\n" + text[mid:]
        ext = (".cc", ".h", ".py", ".ts")[i % 4]
        with open(os.path.join(folder, f"file{i}{ext}"), "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
