#!/usr/bin/env bash
# Times dromel against GNU sort doing the same ordering and against the cost of reading the
# list and durably writing a file of DROMEL.DAT's size. See bench/measure.py for the cases.
#
# Usage: bench/run.sh [N]        N values in the large list (default 10000000)
# Environment: ROUNDS            timed rounds (default 5)
#              BENCH_DIR         scratch folder to use and keep (default: a new one under /tmp,
#                                removed afterwards)
#              BASELINE          another dromel binary, timed in the same rounds on the same
#                                files, to compare a change with what it changes (its
#                                dromel-dump beside it, for the dump's cases)
#              SHAPES            0 leaves out the shapes of data other than the ordinary list
#                                (one key, a header line a value, remnants, 10,000 small lists,
#                                the dump's --list and --key, the cold cache); 1 by default
#
# Above ten million values GNU sort is not timed: it takes minutes a round, and the targets
# there are the durable floors.
set -euo pipefail

values=${1:-10000000}
rounds=${ROUNDS:-5}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build-bench

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j 6 --target dromel dromel-dump dromel_gen_list >/dev/null
gen=$build/bench/dromel_gen_list

if [[ -n ${BENCH_DIR:-} ]]; then
  work=$BENCH_DIR
  mkdir -p "$work"
else
  work=$(mktemp -d /tmp/dromel-bench.XXXXXX)
  trap 'rm -rf "$work"' EXIT
fi
echo "scratch folder: $work"
mkdir -p "$work/new" "$work/new_tenth" "$work/append" "$work/append_lists"
with_sort=$(( values <= 10000000 ))
tenth=$(( values / 10 ))

# The TSV lines are only for GNU sort; the list of a tenth of the values times the growth.
if (( with_sort )); then
  "$gen" "$values" "$work/new/LIST.TXT" "$work/list.tsv"
else
  "$gen" "$values" "$work/new/LIST.TXT" /dev/null
fi
"$gen" "$tenth" "$work/new_tenth/LIST.TXT" /dev/null
"$gen" 1000 "$work/append/ADD.TXT" "$work/add.tsv" --seed 2
# Twenty small lists, appended in one run of the command line, against one run of the first.
for n in $(seq -w 1 20); do
  "$gen" 1000 "$work/append_lists/ADD$n.TXT" /dev/null --seed "$(( 100 + 10#$n ))"
done
if (( with_sort )); then
  cat "$work/list.tsv" "$work/add.tsv" > "$work/list_add.tsv"
fi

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
if (( with_sort )); then
  check_tsv "$work/list.tsv" "$values"
fi
check_tsv "$work/add.tsv" 1000

if [[ ! -x /usr/bin/time ]]; then
  echo "note: /usr/bin/time is missing, so peak memory is not measured (apt-get install time)"
fi
if ! command -v taskset >/dev/null; then
  echo "note: taskset is missing, so the one-CPU run is not timed (apt-get install util-linux)"
fi
args=(--dromel "$build/dromel" --work "$work" --values "$values" --rounds "$rounds")
if (( ! with_sort )); then
  args+=(--no-sort)
fi
if [[ -n ${BASELINE:-} ]]; then
  args+=(--baseline "$BASELINE")
fi
if (( ${SHAPES:-1} )); then
  args+=(--gen "$gen")
fi
python3 "$root/bench/measure.py" "${args[@]}"
