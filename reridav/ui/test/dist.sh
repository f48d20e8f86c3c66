#!/bin/sh
# The program embeds the committed build in reridav/internal/uiv2/dist; this
# builds the sources again elsewhere and fails when the two differ, so a
# change to the interface never lands without its build.
set -eu
cd "$(dirname "$0")/.."
if [ ! -x node_modules/.bin/vite ]; then
  echo "reridav/ui/node_modules is missing: run scripts/setup"
  exit 77
fi
out=$1
rm -rf "$out"
BREVON_UI_OUT="$out" node_modules/.bin/vite build --logLevel error
if ! diff -r "$out" ../internal/uiv2/dist; then
  echo "reridav/internal/uiv2/dist is not the build of reridav/ui: run 'npm run build' in reridav/ui and commit the result"
  exit 1
fi
