#!/usr/bin/env bash
# The Windows checker and the Windows board search under Wine: each verdict
# of aliasidx-check.exe --board, a file named with backslashes or slashes,
# a board under a name in the OEM code page, a REZER whose character the
# OEM code page lacks (refused, never mapped to a look-alike board), and
# REZER and data paths with the system's \\?\ and \\.\ prefixes.
#
#   tests/wine_check.sh POSIX_BUILD WINDOWS_BUILD
#
# The boards are made by the POSIX build's mkboard and indexed by the
# Windows program. WINEPREFIX and WINEDEBUG are set by the caller (make
# windows-test).
set -uo pipefail
posix=$(cd "$1" && pwd)
windows=$(cd "$2" && pwd)
export LC_ALL=C.UTF-8  # the names below reach Wine as UTF-8
work=$(mktemp -d)
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
# The same directory as Windows names it (Wine's drive Z: is /).
win="Z:${work//\//\\}"
failures=0

fail() {
  echo "FAILED: $1"
  failures=$((failures + 1))
}

# COMMAND...: runs it under Wine; its standard output without CRs in $out,
# its standard error in $err (Wine's own lines left out), exit code in $code.
# In the directory $here ($work unless set), with $rezer as REZER (unset
# when empty).
here=
rezer=
wine_run() {
  (cd "${here:-$work}" && if [ -n "$rezer" ]; then export REZER=$rezer; else unset REZER; fi &&
    exec wine "$@") >"$work/out" 2>"$work/err"
  code=$?
  out=$(tr -d '\r' <"$work/out")
  err=$(grep -v '^wine: ' "$work/err" | tr -d '\r')
}

# DESCRIPTION EXPECTED-CODE EXPECTED-LAST-LINE
expect() {
  local last
  last=$(printf '%s\n' "$out" | tail -n 1)
  if [ "$code" -ne "$2" ] || [ "$last" != "$3" ]; then
    fail "$1: exit $code, last line '$last'; expected exit $2, '$3'"
    printf '%s\n' "$out" "$err" | sed 's/^/    /'
  else
    echo "passed under Wine: $1"
  fi
}

check=$windows/tools/aliasidx-check.exe
program=$windows/app/aliasidx.exe

# DIR [MKBOARD-OPTION...]: a board (the sample board without options),
# indexed by the Windows program.
board() {
  local dir=$1
  shift
  [ $# -gt 0 ] || set -- --sample
  "$posix/tools/mkboard" "$work/$dir" "$@" >/dev/null || fail "mkboard $dir"
  (cd "$work/$dir" && wine "$program" >/dev/null 2>&1) || fail "the first run on $dir"
}

board good
wine_run "$check" --board "$win\\good"
expect "a sound and whole board" 0 "board: sound and whole, 7 aliases"

# Each file on its own: the key follows the base name after either separator.
wine_run "$check" "$win\\good\\ALIAS.SL2"
expect "ALIAS.SL2 named with backslashes" 0 "$win\\good\\ALIAS.SL2: sound, 17 records, 7 in tree, 10 free"
wine_run "$check" "$work/good/ALIAS.SL2"
expect "ALIAS.SL2 named with slashes" 0 "$work/good/ALIAS.SL2: sound, 17 records, 7 in tree, 10 free"

"$posix/tools/mkboard" "$work/new" --sample >/dev/null
wine_run "$check" --board "$win\\new"
expect "a board before its first run" 1 \
  "board: no index yet: $win\\new\\ALIAS.SL2 does not exist; a run of aliasidx makes it"

# The index of another board: sound, but not this board's.
board other --users 40 --seed 3
cp "$work/other/ALIAS.SL2" "$work/new/ALIAS.SL2"
wine_run "$check" --board "$win\\new"
case $out in
*"board: 0 faults, "*" incomplete, "*" foreign entries") expect "another board's index" 1 "$(printf '%s\n' "$out" | tail -n 1)" ;;
*) fail "another board's index: $(printf '%s\n' "$out" | tail -n 1)" ;;
esac

cp -r "$work/good" "$work/damaged"
printf '\377\377\377\177' | dd of="$work/damaged/ALIAS.SL2" bs=1 seek=$((268 + 256 + 1)) conv=notrunc status=none
wine_run "$check" --board "$win\\damaged"
case $(printf '%s\n' "$out" | tail -n 1) in
"board: "[1-9]*" fault"*) echo "passed under Wine: a damaged index" ;;
*) fail "a damaged index: exit $code, $(printf '%s\n' "$out" | tail -n 1)" ;;
esac
[ "$code" -eq 1 ] || fail "a damaged index: exit $code, expected 1"

cp -r "$work/good" "$work/readonly"
chmod a-w "$work/readonly/USER.SL2"
wine_run "$check" --board "$win\\readonly"
expect "a board the run would refuse" 3 "board: sound and whole, 7 aliases"
case $out in
*"board: aliasidx could not run: $win\\readonly\\USER.SL2 is read-only;"*) ;;
*) fail "a board the run would refuse: no line names USER.SL2" ;;
esac

# A board under a name of the OEM code page (u with diaeresis, 0x81 in
# code page 437): built and checked through the same name.
board "Jürgen"
wine_run "$check" --board "$win\\Jürgen"
expect "a board under an OEM name" 0 "board: sound and whole, 7 aliases"

# A REZER with a character the OEM code page lacks (L with stroke) finds
# no board, not the board under its look-alike name.
board Lukasz
cp "$work/Lukasz/ALIAS.SL2" "$work/Lukasz.index"
mkdir "$work/empty"
here=$work/empty rezer="$win\\Łukasz" wine_run "$program"
expect "a REZER outside the OEM code page" 1 "Could not open CONFIG.SL2"
cmp -s "$work/Lukasz/ALIAS.SL2" "$work/Lukasz.index" || fail "the look-alike board's index was made again"

# The system's prefixes are names as any other, in REZER and in the data
# path.
"$posix/tools/mkboard" "$work/pfx" --sample --datapath "\\\\?\\$win\\pfx\\" >/dev/null
# shellcheck disable=SC1003 # backslashes, not an escaped quote
for prefix in '\\?\' '\\.\'; do
  here=$work/empty rezer="$prefix$win\\pfx" wine_run "$program"
  expect "REZER with the prefix $prefix" 0 "4 duplicate aliases!"
done
wine_run "$check" --board "$win\\pfx"
expect "a data path with the prefix \\\\?\\" 0 "board: sound and whole, 7 aliases"

# A reason on standard error as Windows names it: the host path with
# backslashes, the line ended by CR LF.
mkdir "$work/nouser"
cp "$work/good/CONFIG.SL2" "$work/nouser/"
here=$work/nouser rezer='' wine_run "$program"
expect "a board without USER.SL2" 1 "Could not open user file"
if ! grep -v '^wine: ' "$work/err" | cmp -s - <(printf 'aliasidx: %s\\nouser\\USER.SL2: does not exist\r\n' "$win"); then
  fail "the reason for a missing USER.SL2: $(od -c "$work/err" | head -n 5)"
fi

if [ "$failures" -ne 0 ]; then
  echo "wine_check: $failures failed"
  exit 1
fi
echo "wine_check: every case passed"
