#!/usr/bin/env bash
# Checks which of the Linux-only calls a built tool uses, against what the
# build's feature tests chose: a call the build left out must be nowhere in
# the binary (neither the function it imports nor the /proc path it names),
# and one it chose must be there, so that the check is seen to see them.
# Usage: linux_only_calls_test.sh BINARY NAME=0|1...
# NM names the nm to use (a cross build's own), nm by default.
# NAMEs: sync_file_range, renameat2, sched_getaffinity (imported functions) and
# proc_self_fd (the path a new file is named through).
set -euo pipefail
binary=$1
shift
imports=$("${NM:-nm}" -D --undefined-only "$binary" | awk '{print $NF}' | sed 's/@.*//')
status=0
for expected in "$@"; do
  name=${expected%=*} chosen=${expected#*=}
  case $name in
    proc_self_fd) found=$(grep -c -a -F "/proc/self/fd/" "$binary" || true) ;;
    *) found=$(grep -c -x -F "$name" <<<"$imports" || true) ;;
  esac
  if [[ $chosen == 1 && $found == 0 ]]; then
    echo "$binary: $name chosen by the build but not found"
    status=1
  elif [[ $chosen == 0 && $found != 0 ]]; then
    echo "$binary: uses $name, which the build left out"
    status=1
  else
    echo "$binary: $name $([[ $chosen == 1 ]] && echo used || echo absent), as chosen"
  fi
done
exit $status
