#!/bin/sh
# The program embeds the committed build in desktop/ui_server/dist; this
# builds the sources again elsewhere and fails when the two differ, so a
# change to the interface never lands without its build.
set -eu
cd "$(dirname "$0")/.."
if [ ! -x node_modules/.bin/vite ]; then
  echo "desktop/ui/node_modules is missing: run scripts/setup"
  exit 77
fi
out=$1
rm -rf "$out"
BREVON_UI_OUT="$out" node_modules/.bin/vite build --logLevel error
if ! diff -r "$out" ../ui_server/dist; then
  echo "desktop/ui_server/dist is not the build of desktop/ui: run 'npm run build' in desktop/ui and commit the result"
  exit 1
fi
