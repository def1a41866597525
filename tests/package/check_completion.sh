#!/bin/bash
# The bash completion of e2r-fleet parses (bash -n) and completes what a user types: the
# commands, a command's own options, set's fields and their fixed values (with bash's split
# at "=" and without it). Given the program too, each command's options complete to exactly
# the long options its --help lists (which sends nothing).
#
#   check_completion.sh COMPLETION-FILE [E2R-FLEET]
set -u
file=$1
program=${2:-}
bash -n "$file" || { echo "$file: does not parse"; exit 1; }
# shellcheck source=/dev/null
source "$file"
status=0
# Each case: the words typed so far (the last one is being completed) | the completions.
while IFS='|' read -r typed wanted; do
  read -r -a COMP_WORDS <<<"$typed"
  [[ $typed == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _e2r_fleet
  got="${COMPREPLY[*]}"
  if [[ $got != "$wanted" ]]; then
    echo "completing '$typed': got '$got', wanted '$wanted'"
    status=1
  fi
done <<'CASES'
e2r-fleet ba|backup
e2r-fleet re|restore
e2r-fleet |scan get set backup restore apply commission doctor serve --help --version
e2r-fleet co|commission
e2r-fleet --v|--version
e2r-fleet apply plan.csv --d|--dry-run --diff
e2r-fleet backup --o|--out
e2r-fleet scan --ra|--range --rate
e2r-fleet doctor --|--help --json --csv
e2r-fleet serve --to|--token-file
e2r-fleet backup --j|
e2r-fleet restore b.json --f|--force
e2r-fleet set 192.168.7.50 re|remote_ip= remote_port=
e2r-fleet set 192.168.7.50 mode = tcp|tcp-server tcp-client
e2r-fleet set 192.168.7.50 dhcp = |on off
e2r-fleet set 192.168.7.50 baud=11|baud=115200
e2r-fleet set 192.168.7.50 --retries |
e2r-fleet frobnicate --|
CASES
# Every command's options against the program's own list.
complete_words() {
  read -r -a COMP_WORDS <<<"$1"
  COMP_WORDS+=("$2")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _e2r_fleet
  printf '%s\n' "${COMPREPLY[@]}" | sort
}
if [[ -n $program ]]; then
  # The option lines of a --help: "  -h,--help  ..." or "  --json Excludes: --csv  ...".
  options_of() {
    "$program" "$@" --help | sed -n -E 's/^ +(-[a-z],)?(--[a-z][a-z-]*).*/\2/p' | sort -u
  }
  for command in "" scan get set backup restore apply commission doctor serve; do
    if [[ -z $command ]]; then
      wanted=$( (options_of; "$program" --help | sed -n '/^Subcommands:/,$s/^  \([a-z]*\) .*/\1/p') | sort)
      got=$(complete_words "e2r-fleet" "")
    else
      wanted=$(options_of "$command")
      got=$(complete_words "e2r-fleet $command" "--")
    fi
    if [[ $got != "$wanted" ]]; then
      echo "e2r-fleet ${command:-(no command)}: the completion offers"$'\n'"$got"$'\n'"the program takes"$'\n'"$wanted"
      status=1
    fi
  done
fi
complete -p e2r-fleet | grep -q -- '-F _e2r_fleet e2r-fleet$' ||
  { echo "no completion registered for e2r-fleet"; status=1; }
[ $status -eq 0 ] && echo "bash completion of e2r-fleet completes as expected"
exit $status
