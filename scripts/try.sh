#!/usr/bin/env bash
# Builds dromel and starts it in a scratch copy of examples/, so that the
# bundled list can be converted without touching anything else; then shows
# what DROMEL.DAT holds with dromel-dump.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" --target dromel dromel-dump >/dev/null
scratch=$(mktemp -d /tmp/dromel-try-XXXXXX)
cp -R examples/. "$scratch"
cd "$scratch"
# The dialogue clears the screen before it asks, so the hint is shown, and
# waited on, before it starts.
hint="In $scratch: answer LIST.TXT, then A (append) or N (new)."
echo "$hint"
if [ -t 0 ] && [ -t 1 ]; then
  read -r -p "Press Enter to start dromel. " _
fi
status=0
"$OLDPWD/build/dromel" || status=$?
echo
echo "Exit status $status. DROMEL.DAT is in $scratch ($(stat -c %s DROMEL.DAT 2>/dev/null || echo 0) bytes)."
if [ -f DROMEL.DAT ]; then
  echo "It holds, as dromel-dump shows it:"
  "$OLDPWD/build/dromel-dump"
fi
exit "$status"
