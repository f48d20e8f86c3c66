#!/bin/sh
# Compiles the interface's pure modules and their tests, then runs them with
# node's test runner. Usage: test/unit.sh <output folder>
set -eu
cd "$(dirname "$0")/.."
if [ ! -x node_modules/.bin/tsc ]; then
  echo "desktop/ui/node_modules is missing: run scripts/setup"
  exit 77
fi
out=$1
rm -rf "$out"
node_modules/.bin/tsc -p tsconfig.unit.json --outDir "$out"
echo '{"type":"commonjs"}' > "$out/package.json"
# The compiled modules live outside this folder; their packages are here.
NODE_PATH="$PWD/node_modules" node --test "$out/test/unit/"
