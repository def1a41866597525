#!/bin/sh
# Each manual page given renders without a single warning, through groff with every
# warning on and through man-db's own pipeline (preconv, tbl, groff), as man(1) shows it.
# Both exit 0 on warnings, so what they write to standard error decides.
status=0
for page in "$@"; do
  for render in "groff -man -ww -z" "man --warnings -l"; do
    said=$(LC_ALL=C.UTF-8 MANWIDTH=80 $render "$page" 2>&1 >/dev/null)
    if [ -n "$said" ]; then
      echo "$page: $render:"
      echo "$said"
      status=1
    fi
  done
done
[ $status -eq 0 ] && echo "$# pages render without warnings"
exit $status
