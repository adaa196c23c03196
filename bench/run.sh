#!/usr/bin/env bash
# Times dromel against GNU sort doing the same ordering and against the cost of reading the
# list and durably writing a file of DROMEL.DAT's size. See bench/measure.py for the cases.
#
# Usage: bench/run.sh [N]        N values in the large list (default 10000000)
# Environment: ROUNDS            timed rounds (default 5)
#              BENCH_DIR         scratch folder to use and keep (default: a new one under /tmp,
#                                removed afterwards)
set -euo pipefail

values=${1:-10000000}
rounds=${ROUNDS:-5}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build-bench

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DDROMEL_TESTS=OFF >/dev/null
cmake --build "$build" -j >/dev/null
gen=$build/bench/dromel_gen_list

if [[ -n ${BENCH_DIR:-} ]]; then
  work=$BENCH_DIR
  mkdir -p "$work"
else
  work=$(mktemp -d /tmp/dromel-bench.XXXXXX)
  trap 'rm -rf "$work"' EXIT
fi
echo "scratch folder: $work"
mkdir -p "$work/new" "$work/new1m" "$work/append"

"$gen" "$values" "$work/new/LIST.TXT" "$work/list.tsv"
if [[ $values -eq 1000000 ]]; then
  cp "$work/new/LIST.TXT" "$work/new1m/LIST.TXT"
  cp "$work/list.tsv" "$work/list1m.tsv"
else
  "$gen" 1000000 "$work/new1m/LIST.TXT" "$work/list1m.tsv"
fi
"$gen" 1000 "$work/append/ADD.TXT" "$work/add.tsv" --seed 2
cat "$work/list.tsv" "$work/add.tsv" > "$work/list_add.tsv"

# Every value must become one TSV line, and every value text must fit the 9-character field.
check_tsv() {
  local tsv=$1 expected=$2 lines
  lines=$(wc -l < "$tsv")
  if [[ $lines -ne $expected ]]; then
    echo "run.sh: $tsv has $lines lines, expected $expected" >&2
    exit 1
  fi
  LC_ALL=C awk -F '\t' '
    length($3) > 9 || $3 + 0 >= 999999.995 { print FILENAME ":" NR ": value does not fit: " $3; bad = 1 }
    END { exit bad }' "$tsv" >&2
}
check_tsv "$work/list.tsv" "$values"
check_tsv "$work/list1m.tsv" 1000000
check_tsv "$work/add.tsv" 1000

if [[ ! -x /usr/bin/time ]]; then
  echo "note: /usr/bin/time is missing, so peak memory is not measured (apt-get install time)"
fi
python3 "$root/bench/measure.py" --dromel "$build/dromel" --work "$work" --values "$values" --rounds "$rounds"
