#!/bin/bash
# The bash completion of e2r-fleet parses (bash -n) and completes what a user types: the
# commands, a command's own options, set's fields and their fixed values (with bash's split
# at "=" and without it). Usage: check_completion.sh COMPLETION-FILE
set -u
file=$1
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
e2r-fleet |scan get set backup restore apply doctor --help --version
e2r-fleet --v|--version
e2r-fleet apply plan.csv --d|--dry-run --diff
e2r-fleet backup --o|--out
e2r-fleet scan --ra|--range --rate
e2r-fleet doctor --|--interface --help
e2r-fleet set 192.168.7.50 re|remote-ip= remote-port=
e2r-fleet set 192.168.7.50 mode = tcp|tcp-server tcp-client
e2r-fleet set 192.168.7.50 dhcp = |on off
e2r-fleet set 192.168.7.50 baud=11|baud=115200
e2r-fleet set 192.168.7.50 --retries |
e2r-fleet frobnicate --|
CASES
complete -p e2r-fleet | grep -q -- '-F _e2r_fleet e2r-fleet$' ||
  { echo "no completion registered for e2r-fleet"; status=1; }
[ $status -eq 0 ] && echo "bash completion of e2r-fleet completes as expected"
exit $status
