#!/bin/sh
# Builds the fuzz harnesses with clang in build-fuzz and runs each for
# FUZZ_SECONDS seconds (60 unless set) on a scratch copy of its seed corpus,
# so that the corpus in the repository stays as it is. Prints how many inputs
# each harness ran; exits non-zero when a harness finds a fault.
set -eu
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
harnesses="list_conversion_fuzz sort_pass_fuzz dump_fuzz"

cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DDROMEL_FUZZ=ON -DBUILD_TESTING=OFF -DDROMEL_WERROR=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# shellcheck disable=SC2086
cmake --build build-fuzz -j"$(nproc)" --target $harnesses >/dev/null

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
for harness in $harnesses; do
  mkdir "$scratch/$harness" "$scratch/$harness-faults"
  cp fuzz/corpus/"$harness"/* "$scratch/$harness/"
  log="$scratch/$harness.log"
  if build-fuzz/fuzz/"$harness" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$scratch/$harness-faults/" "$scratch/$harness" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "$harness: $runs inputs in $seconds s, no fault"
  else
    echo "$harness: FAULT" >&2
    tail -n 40 "$log" >&2
    for input in "$scratch/$harness-faults"/*; do
      [ -e "$input" ] && echo "input that fails (base64): $(base64 -w0 "$input")" >&2
    done
    status=1
  fi
done
exit $status
