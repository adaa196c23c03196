#!/bin/sh
# Writes the manual page PAGE as the Windows zip's text of it, to TEXT: the
# page's Windows forms (its register WN set: cmd's examples, no Unix path),
# plain text (no bold or underline by backspacing, no escape sequences), and
# CR LF at each line's end, as Windows keeps text.
# Usage: manual.sh PAGE TEXT
set -eu
GROFF_NO_SGR=1 groff -man -Tascii -P-c -P-b -P-u -P-o -rWN=1 "$1" | sed 's/$/\r/' > "$2.part"
mv "$2.part" "$2"
