#!/bin/sh
# The compiler launcher of the tree the Makefile builds in (build/, see
# ALIASIDX_KEEP_WARNINGS): every compile runs as it is, and what it warned
# is kept beside its object as OBJECT.warnings, so `make test` finds every
# warning of the tree, also those of objects `make demo` compiled before,
# without compiling anything again. `make demo` itself never fails on one.
#
#   keep_warnings.sh COMPILER ARGS...   one compile
#   keep_warnings.sh --report DIR       the kept warnings under DIR: none
#                                       exits 0, else they are printed and
#                                       it exits 1
if [ "$1" = "--report" ]; then
  found=$(find "$2" -name '*.o.warnings' -type f 2>/dev/null | sort)
  [ -z "$found" ] && exit 0
  for f in $found; do cat "$f" >&2; done
  echo "warnings are errors in make test; kept from the compiles of:" >&2
  echo "$found" | sed 's/\.warnings$//; s/^/  /' >&2
  exit 1
fi

object=""
previous=""
for arg in "$@"; do
  [ "$previous" = "-o" ] && object=$arg
  previous=$arg
done
[ -n "$object" ] || exec "$@"

rm -f "$object.warnings"
"$@" 2>"$object.warnings.new"
status=$?
cat "$object.warnings.new" >&2
if [ "$status" -eq 0 ] && [ -s "$object.warnings.new" ]; then
  mv "$object.warnings.new" "$object.warnings"
else
  rm -f "$object.warnings.new"
fi
exit "$status"
