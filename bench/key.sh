#!/usr/bin/env bash
# Times `dromel-dump --key` on a DROMEL.DAT of N values: how long a lookup takes and how many
# bytes it reads, for keys of the file and keys it lacks. See bench/measure_key.py.
#
# Usage: bench/key.sh [N]        N values in the list the file is made from (default 10000000;
#                                100000000 makes the 5 GB file the lookup is meant for)
# Environment: LOOKUPS           lookups timed (default 200), half of keys in the file
#              BENCH_DIR         scratch folder to use and keep (default: a new one under /tmp,
#                                removed afterwards); a DROMEL.DAT of N values there is reused
set -euo pipefail

values=${1:-10000000}
lookups=${LOOKUPS:-200}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build-bench

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j 6 --target dromel dromel-dump dromel_gen_list >/dev/null

if [[ -n ${BENCH_DIR:-} ]]; then
  work=$BENCH_DIR
  mkdir -p "$work"
else
  work=$(mktemp -d /tmp/dromel-bench-key.XXXXXX)
  trap 'rm -rf "$work"' EXIT
fi
echo "scratch folder: $work"
if [[ ! -f $work/DROMEL.DAT || $(cat "$work/values" 2>/dev/null) != "$values" ]]; then
  "$build/bench/dromel_gen_list" "$values" "$work/LIST.TXT" /dev/null
  (cd "$work" && rm -f DROMEL.DAT && "$build/dromel" -nq LIST.TXT > /dev/null)
  rm -f "$work/LIST.TXT"
  echo "$values" > "$work/values"
fi
python3 "$root/bench/measure_key.py" --dump "$build/dromel-dump" --file "$work/DROMEL.DAT" \
  --lookups "$lookups"
