#!/usr/bin/env bash
# Every strong symbol of the build's static libraries is defined in one of them only, so a program
# (a probe, a tool) may link any of them together. Fails naming each symbol defined twice and the
# archives that hold it.
#   archives_once.sh ARCHIVE...
set -euo pipefail
[ $# -gt 0 ] || { echo "archives_once: no archive given" >&2; exit 1; }
for a in "$@"; do
  [ -f "$a" ] || { echo "archives_once: no archive $a" >&2; exit 1; }
  # Defined, global, not weak (weak ones are the inline functions and templates every object may
  # carry): one line per archive and symbol.
  nm --defined-only -g "$a" 2>/dev/null | awk -v a="${a##*/}" 'NF >= 3 && $2 ~ /^[TDBR]$/ { print $3 "\t" a }' |
    sort -u
done | sort | awk -F'\t' '
  $1 == last { if (!shown) { printf "archives_once: %s is defined in %s", $1, where; shown = 1 } printf " and %s", $2; bad = 1; next }
  { if (shown) print ""; last = $1; where = $2; shown = 0 }
  END { if (shown) print ""; exit bad }' >&2
