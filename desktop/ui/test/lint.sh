#!/bin/sh
# The type-aware lint of the interface's sources: import cycles, unused code
# and the TypeScript rules that need the type checker. Usage: test/lint.sh
set -eu
cd "$(dirname "$0")/.."
if [ ! -x node_modules/.bin/eslint ]; then
  echo "desktop/ui/node_modules is missing: run scripts/setup"
  exit 77
fi
node_modules/.bin/eslint --max-warnings 0 .
