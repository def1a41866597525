#!/bin/sh
# Every command of e2r-fleet and every long option its commands' --help lists (which sends
# nothing) is described in its manual page, so the page does not fall behind the program.
# Usage: check_man_options.sh E2R-FLEET MANUAL-PAGE
set -u
program=$1
page=$2
# The page as man shows it, without hyphenation or justification.
text=$(MANWIDTH=200 LC_ALL=C.UTF-8 man --nh --nj -l "$page" 2>/dev/null)
[ -n "$text" ] || { echo "$page does not render"; exit 1; }
commands=$("$program" --help | sed -n '/^Subcommands:/,$s/^  \([a-z][a-z]*\) .*/\1/p')
[ -n "$commands" ] || { echo "$program --help lists no command"; exit 1; }
status=0
for command in $commands; do
  printf '%s\n' "$text" | grep -q -- "^       $command\b" ||
    { echo "command $command is not described in $page"; status=1; }
  for option in $("$program" "$command" --help | sed -n -E 's/^ +(-[a-z],)?(--[a-z][a-z-]*).*/\2/p'); do
    printf '%s\n' "$text" | grep -q -- "$option\b" ||
      { echo "$command $option is not described in $page"; status=1; }
  done
done
[ $status -eq 0 ] && echo "every command and option of $program is in $page"
exit $status
