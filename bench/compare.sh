#!/usr/bin/env bash
# Times our programs as whole processes beside their reference tools, in
# turns (ours, theirs, ours, …) so that drift of the machine's speed hits
# both alike, and prints each median and the ratio of the medians.
#   bench/compare.sh [BUILD_DIR]     (default build/release)
# Needs ripgrep (`rg`). The search tree is generated once under
# $BENCH_TREE (default /tmp/brevon-bench-tree), the stored conversations
# under $BENCH_STORE (default /tmp/brevon-bench-store).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
runs=${RUNS:-7}
tree=${BENCH_TREE:-/tmp/brevon-bench-tree}
store=${BENCH_STORE:-/tmp/brevon-bench-store}
command -v rg >/dev/null || { echo "compare: needs ripgrep (rg)"; exit 2; }
if [ ! -f "$tree/.complete" ]; then
  rm -rf "$tree"
  python3 bench/gen_tree.py "$tree"
  touch "$tree/.complete"
fi
# One conversation of 100 MB; 1,000 of 200 KB and 1,000 of 2 KB.
if [ ! -f "$store/.complete" ]; then
  rm -rf "$store"
  mkdir -p "$store/big" "$store/many" "$store/few"
  "$build/bench/store_run" make "$store/root" "$store/big" 1 $((100 << 20))
  "$build/bench/store_run" make "$store/root" "$store/many" 1000 $((200 << 10))
  "$build/bench/store_run" make "$store/root" "$store/few" 1000 $((2 << 10))
  touch "$store/.complete"
fi
big_file=$(ls "$store"/root/projects/*/sessions/c0.jsonl | xargs ls -S | head -1)
many_dir=$(dirname "$(grep -l "$store/many" "$store"/root/projects/*/project.json)")/sessions

# Median wall time of `runs` runs of a command, in milliseconds.
now_ns() { date +%s%N; }
declare -A samples
time_once() {
  local key=$1; shift
  local t0 t1
  t0=$(now_ns)
  "$@" >/dev/null 2>&1 || true
  t1=$(now_ns)
  samples[$key]+="$(( (t1 - t0) / 1000 )) "
}
median_ms() { tr ' ' '\n' <<<"$1" | grep . | sort -n | awk '{a[NR]=$1} END {m=(NR%2)?a[(NR+1)/2]:(a[NR/2]+a[NR/2+1])/2; printf "%.1f", m/1000}'; }

pair() {
  local name=$1 ours=$2 theirs=$3
  samples=()
  # One warm-up of each fills the page cache.
  bash -c "$ours" >/dev/null 2>&1 || true
  bash -c "$theirs" >/dev/null 2>&1 || true
  for _ in $(seq "$runs"); do
    time_once ours bash -c "$ours"
    time_once theirs bash -c "$theirs"
  done
  local a b
  a=$(median_ms "${samples[ours]}")
  b=$(median_ms "${samples[theirs]}")
  printf '%-34s ours %9s ms   reference %9s ms   ratio %s\n' "$name" "$a" "$b" "$(awk -v a="$a" -v b="$b" 'BEGIN{printf "%.2f", a/b}')"
}

echo "tree: $tree ($(find "$tree" -type f | wc -l) files, $(du -sm "$tree" | cut -f1) MB); $runs runs each; $(nproc) cores"
pair "grep needle (vs rg -c)" \
  "$build/bench/tool_run grep '$tree' '{\"pattern\":\"needle_marker\"}'" \
  "rg -c needle_marker '$tree'"
pair "glob **/* (vs rg --files)" \
  "$build/bench/tool_run glob '$tree' '{\"pattern\":\"**/*\"}'" \
  "rg --files '$tree'"

echo "store: $store (one conversation of $(du -m "$big_file" | cut -f1) MB; 1,000 of 200 KB; 1,000 of 2 KB)"
pair "Load 100 MB (vs cat)" \
  "$build/bench/store_run load '$store/root' '$store/big' c0" \
  "cat '$big_file'"
pair "list 1,000 x 200 KB (vs cat of them)" \
  "$build/bench/store_run list '$store/root' '$store/many'" \
  "cat '$many_dir'/*.jsonl"
pair "list 1,000 x 200 KB (vs x 2 KB)" \
  "$build/bench/store_run list '$store/root' '$store/many'" \
  "$build/bench/store_run list '$store/root' '$store/few'"
# What a process costs beyond its listing: the program's start and end
# beside the system's emptiest program (store_bench's BM_List1000/2 is the
# listing alone).
pair "list 1,000 x 2 KB (vs /bin/true)" \
  "$build/bench/store_run list '$store/root' '$store/few'" \
  "/bin/true"
