#!/usr/bin/env bash
# What the tunnel module exists for: a tunnel call maps libc alone, so the module may need no
# shared library but libc, libm and the loader. Fails naming any other library it needs, and
# when the module has no dynamic section to read.
#   module_needs.sh MODULE
set -euo pipefail
module=$1
dynamic=$(readelf -d "$module")
grep -q '(NEEDED)' <<<"$dynamic" || { echo "module_needs: $module needs no library at all?" >&2; exit 1; }
bad=0
while read -r lib; do
  case "$lib" in
    libc.so.* | libm.so.* | ld-linux*.so.*) echo "needs $lib" ;;
    *) echo "module_needs: $module needs $lib, beyond libc, libm and the loader" >&2; bad=1 ;;
  esac
done < <(sed -nE 's/.*\(NEEDED\).*\[(.*)\]$/\1/p' <<<"$dynamic")
exit "$bad"
