#!/usr/bin/env bash
# The bash completion of both tools: what each offers after the words typed
# so far, in a folder holding a few lists, a data file and a folder. Run with
# the completion files alone, then again with bash-completion loaded first
# where it is installed. Usage: completion_test.sh COMPLETIONS_DIR
set -uo pipefail
completions=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
touch LIST.TXT LIST2.TXT DROMEL.DAT OLD.DAT "MY LIST.TXT" -- -x.txt
mkdir lists

# A name with a space is offered whole: "MY LIST.TXT", not "LIST.TXT" and
# "MY". Each case: the command line up to the cursor (the last word is the one
# being completed, "" for a new word), then what is offered, sorted.
cases=(
  'dromel -|-- --allow-empty --append --dry-run --file --help --new --quiet --version -a -f -n -q'
  'dromel --a|--allow-empty --append'
  'dromel -n --a|--allow-empty'
  'dromel -qn --a|--allow-empty'
  'dromel --v|--version'
  'dromel -a -|-- --dry-run --file --quiet -f -q'
  'dromel -aq --|-- --dry-run --file --quiet'
  'dromel --new -q -|-- --allow-empty --dry-run --file --quiet -f -q'
  'dromel -n --d|--dry-run'
  'dromel -a -f D.DAT -|-- --dry-run --quiet -q'
  'dromel -af D.DAT -|-- --dry-run --quiet -q'
  'dromel --file=D.DAT -n -|-- --allow-empty --dry-run --quiet -q'
  'dromel -a -f O|OLD.DAT'
  'dromel -fnew.dat -|-- --allow-empty --append --dry-run --new --quiet -a -n -q'
  'dromel -nf D.DAT --a|--allow-empty'
  'dromel -a L|LIST.TXT LIST2.TXT'
  'dromel -n l|lists'
  'dromel -a M|MY LIST.TXT'
  'dromel -a LIST.TXT ""|-x.txt DROMEL.DAT LIST.TXT LIST2.TXT MY LIST.TXT OLD.DAT lists'
  'dromel -a -- -|-x.txt'
  'dromel --help ""|'
  'dromel-dump -|-- --check --code-page --csv --help --key --list --version'
  'dromel-dump --c|--check --code-page --csv'
  'dromel-dump --csv -|-- --code-page --key'
  'dromel-dump --list -|-- --code-page --key'
  'dromel-dump --check -|-- --code-page'
  'dromel-dump --key ""|'
  'dromel-dump --key K -|-- --code-page --csv --key --list'
  'dromel-dump --key K O|OLD.DAT'
  'dromel-dump --key = K ""|-x.txt DROMEL.DAT LIST.TXT LIST2.TXT MY LIST.TXT OLD.DAT lists'
  'dromel-dump --key = K -|-- --code-page --csv --key --list'
  'dromel-dump --code-page ""|1252 437 65001 850'
  'dromel-dump --code-page 4|437'
  'dromel-dump --code-page = 8|850'
  'dromel-dump --code-page 437 -|-- --check --csv --key --list'
  'dromel-dump --key = ""|'
  'dromel-dump --l|--list'
  'dromel-dump --check ""|-x.txt DROMEL.DAT LIST.TXT LIST2.TXT MY LIST.TXT OLD.DAT lists'
  'dromel-dump O|OLD.DAT'
  'dromel-dump M|MY LIST.TXT'
  'dromel-dump OLD.DAT ""|'
  'dromel-dump -- -|-x.txt'
  'dromel-dump --version ""|'
)

failures=0
run_cases() {
  local with=$1 case line expected words offered function
  for case in "${cases[@]}"; do
    line=${case%%|*} expected=${case#*|}
    eval "words=($line)"
    [ "${words[0]}" = dromel ] && function=_dromel || function=_dromel_dump
    offered=$(
      COMP_WORDS=("${words[@]}") COMP_CWORD=$((${#words[@]} - 1)) COMPREPLY=()
      "$function" dromel
      printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//'
    )
    if [ "$offered" != "$expected" ]; then
      echo "$with: $line: offered [$offered], expected [$expected]"
      failures=$((failures + 1))
    fi
  done
}

(
  source "$completions/dromel" && source "$completions/dromel-dump"
  run_cases "completion files alone"
  exit "$failures"
) || failures=1
if [ -f /usr/share/bash-completion/bash_completion ]; then
  (
    source /usr/share/bash-completion/bash_completion
    source "$completions/dromel" && source "$completions/dromel-dump"
    run_cases "with bash-completion"
    exit "$failures"
  ) || failures=1
else
  echo "bash-completion not installed: checked the completion files alone"
fi
((failures == 0)) && echo "completion offers what it should"
exit $((failures != 0))
