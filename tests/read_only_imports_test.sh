#!/usr/bin/env bash
# Checks that a tool that only reads links none of the calls that write,
# rename, link, remove, sync or change a file, so that it cannot change the
# data file whatever its code does; and that the writing tool imports some
# of them, so that the check is seen to see them.
# Usage: read_only_imports_test.sh elf|pe READ_ONLY_BINARY WRITING_BINARY [OBJDUMP]
# elf: a Linux binary's dynamic imports (nm -D); pe: a Windows binary's
# import table (OBJDUMP -p, a mingw objdump). NM names the nm to use (a
# cross build's own), nm by default.
set -euo pipefail
format=$1 reader=$2 writer=$3 objdump=${4:-objdump}

case $format in
  elf)
    forbidden='rename renameat renameat2 link linkat unlink unlinkat fsync fdatasync fchmod fchown ftruncate ftruncate64 sync_file_range fallocate fallocate64'
    imports() { "${NM:-nm}" -D --undefined-only "$1" | awk '{print $NF}' | sed 's/@.*//'; } ;;
  pe)
    forbidden='MoveFileExW MoveFileExA MoveFileW MoveFileA MoveFileWithProgressW ReplaceFileW ReplaceFileA DeleteFileW DeleteFileA SetFileInformationByHandle FlushFileBuffers SetEndOfFile'
    # The import table lists each function after its hint number.
    imports() { "$objdump" -p "$1" | awk 'NF == 3 && $1 ~ /^[0-9a-f]+$/ && $2 ~ /^[0-9]+$/ {print $3}'; } ;;
  *) echo "unknown format $format" >&2; exit 2 ;;
esac

status=0
reader_imports=$(imports "$reader")
writer_imports=$(imports "$writer")
[[ -n $reader_imports ]] || { echo "$reader: no imports found"; exit 1; }
seen=0
for name in $forbidden; do
  if grep -qx -F "$name" <<<"$reader_imports"; then
    echo "$reader: imports $name"
    status=1
  fi
  if grep -qx -F "$name" <<<"$writer_imports"; then seen=$((seen + 1)); fi
done
if [[ $seen == 0 ]]; then
  echo "$writer: imports none of the writing calls, so the check sees nothing"
  status=1
fi
[[ $status == 0 ]] && echo "$reader: none of the writing calls ($seen of them in $writer)"
exit $status
