#!/usr/bin/env bash
# nightly_check.sh SCRIPT ALIASIDX ALIASIDX_CHECK MKBOARD
# The nightly script of the examples (docs/examples/aliasidx-nightly, or
# the package's copy) run as a sysop runs it, on practice boards, with
# PATH leading to the programs given:
#   a good night on a new board (no ALIAS.SL2 yet) and the night after:
#     exit 0, nothing on standard error, a dated line, the checks and the
#     run's lines without CRs in the log;
#   a damaged (cut short) USER.SL2, with and without an ALIAS.SL2: stops
#     before the run, naming the checker's verdict; the board untouched;
#   a damaged ALIAS.SL2: the run mends it;
#   a missing log directory, a missing board directory: named;
#   a run that fails (a read-only ALIAS.SL2): aliasidx's exit code and
#     last line;
#   what aliasidx says on standard error reaches standard error and the
#     log; a failed check after the run; the log on standard output (-).
set -euo pipefail
script=$1 aliasidx=$2 check=$3 mkboard=$4

work=$(mktemp -d "${TMPDIR:-/tmp}/aliasidx-nightly-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

[ -x "$script" ] || fail "$script is not executable"
mkdir "$work/bin" "$work/log"
ln -s "$aliasidx" "$work/bin/aliasidx"
ln -s "$check" "$work/bin/aliasidx-check"
path=$work/bin:/usr/bin:/bin
log=$work/log/aliasidx.log

board() {  # NAME: a new practice board
  "$mkboard" "$work/$1" --sample >/dev/null || fail "mkboard could not write $work/$1"
}

# night WANT_STATUS DESCRIPTION BOARD [LOG [PATH]]: run the script; its
# standard output and error are in $work/out and $work/err.
night() {
  local want=$1 what=$2 status=0
  shift 2
  : >"$log"
  PATH=${3:-$path} "$script" "$1" "${2:-$log}" >"$work/out" 2>"$work/err" || status=$?
  if [ "$status" -ne "$want" ]; then
    echo "--- stdout" >&2; cat "$work/out" >&2
    echo "--- stderr" >&2; cat "$work/err" >&2
    echo "--- log" >&2; cat "$log" >&2
    fail "$what: exit code $status, expected $want"
  fi
}
has() {  # FILE FIXED-TEXT DESCRIPTION
  grep -qF -- "$2" "$1" || { cat "$1" >&2; fail "$3: no line with '$2' in ${1##*/}"; }
}
hasnt() {  # FILE FIXED-TEXT DESCRIPTION
  if grep -qF -- "$2" "$1"; then cat "$1" >&2; fail "$3: '$2' in ${1##*/}"; fi
}
dated='^=== [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [+-][0-9]{4} '

# A good night on a new board, and the night after.
board good
for night in first second; do
  night 0 "$night good night" "$work/good"
  [ ! -s "$work/err" ] || { cat "$work/err" >&2; fail "$night good night: standard error not empty"; }
  [ ! -s "$work/out" ] || fail "$night good night: standard output not empty"
  head -n 1 "$log" | grep -Eq "${dated}aliasidx-nightly $work/good\$" \
    || { cat "$log" >&2; fail "$night good night: the log does not begin with the dated line"; }
  has "$log" "--- aliasidx -P" "$night good night"
  has "$log" "ALIASIDX v1.0 - Alias index builder" "$night good night"
  has "$log" "12 users processed" "$night good night"
  has "$log" "$work/good/USER.SL2: sound, 13 records, 12 in tree, 1 free" "$night good night"
  has "$log" "--- aliasidx-check --board $work/good (after the run)" "$night good night"
  tail -n 1 "$log" | grep -Eq "${dated}done: board: sound and whole, 7 aliases\$" \
    || { cat "$log" >&2; fail "$night good night: the log does not end with the outcome"; }
  if grep -q $'\r' "$log"; then fail "$night good night: CRs in the log"; fi
done
has "$log" "board: $work/good/CONFIG.SL2" "second good night (the board checked whole before the run)"
# Two nights append to one log.
: >"$log"
PATH=$path "$script" "$work/good" "$log" || fail "two nights: the first"
PATH=$path bash "$script" "$work/good" "$log" || fail "two nights: the second, under bash"
[ "$(grep -Ec "${dated}aliasidx-nightly " "$log")" -eq 2 ] || fail "two nights: not two dated lines"

# A damaged USER.SL2 that a run would walk all the same (a NodeCount of 99
# for a tree of 12): no run, the board as it was.
board damaged
(cd "$work/damaged" && PATH=$path aliasidx >/dev/null) || fail "the first run on the board to damage"
printf '\143\000\000\000' | dd of="$work/damaged/USER.SL2" bs=1 seek=20 conv=notrunc 2>/dev/null
cp "$work/damaged/USER.SL2" "$work/user.before"
cp "$work/damaged/ALIAS.SL2" "$work/alias.before"
for index in with without; do
  night 1 "damaged USER.SL2, $index ALIAS.SL2" "$work/damaged"
  has "$work/err" "aliasidx-check: USER.SL2 is damaged ($work/damaged/USER.SL2: 1 fault); aliasidx was not run, see $log" \
    "damaged USER.SL2, $index ALIAS.SL2"
  hasnt "$log" "--- aliasidx -P" "damaged USER.SL2, $index ALIAS.SL2"
  has "$log" "FAILED: aliasidx-check: USER.SL2 is damaged" "damaged USER.SL2, $index ALIAS.SL2"
  cmp -s "$work/damaged/USER.SL2" "$work/user.before" || fail "damaged USER.SL2, $index ALIAS.SL2: USER.SL2 changed"
  if [ "$index" = with ]; then
    cmp -s "$work/damaged/ALIAS.SL2" "$work/alias.before" || fail "damaged USER.SL2: ALIAS.SL2 changed"
    rm "$work/damaged/ALIAS.SL2"
  else
    [ ! -e "$work/damaged/ALIAS.SL2" ] || fail "damaged USER.SL2, no ALIAS.SL2: one was made"
  fi
done

# A damaged ALIAS.SL2 is what the run mends.
board index
(cd "$work/index" && PATH=$path aliasidx >/dev/null) || fail "the first run on the board whose index to damage"
truncate -s 1000 "$work/index/ALIAS.SL2"
night 0 "damaged ALIAS.SL2" "$work/index"
has "$log" "$work/index/ALIAS.SL2: 5 faults" "damaged ALIAS.SL2"
has "$log" "done: board: sound and whole, 7 aliases" "damaged ALIAS.SL2"

# No log directory, no board directory.
board quiet
night 1 "missing log directory" "$work/quiet" "$work/nolog/aliasidx.log"
has "$work/err" "log directory $work/nolog does not exist" "missing log directory"
[ ! -e "$work/quiet/ALIAS.SL2" ] || fail "missing log directory: the run went on"
night 1 "missing board directory" "$work/noboard"
has "$work/err" "board directory $work/noboard does not exist" "missing board directory"
has "$log" "FAILED: board directory $work/noboard does not exist" "missing board directory"

# A board aliasidx would refuse (a read-only ALIAS.SL2): the check before
# the run names the file and why, and aliasidx is not run.
board refused
(cd "$work/refused" && PATH=$path aliasidx >/dev/null) || fail "the first run on the board to refuse"
chmod a-w "$work/refused/ALIAS.SL2"
night 1 "refused run" "$work/refused"
has "$work/err" "aliasidx-check: aliasidx could not run: $work/refused/ALIAS.SL2 is read-only; make it writable for the board; aliasidx was not run, see $log" \
  "refused run"
hasnt "$log" "--- aliasidx -P" "refused run"
hasnt "$log" "(after the run)" "refused run"

# Stand-ins for aliasidx: one that stops with a reason on standard error
# (it goes to standard error and the log), one that leaves an empty index
# (the check after the run fails).
mkdir "$work/fake"
ln -s "$check" "$work/fake/aliasidx-check"
printf '%s\n' '#!/bin/sh' 'printf "READ Error 100 on file USER.SL2\r\n"' \
  'printf "aliasidx: USER.SL2 ended early\r\n" >&2' 'exit 2' >"$work/fake/aliasidx"
chmod +x "$work/fake/aliasidx"
night 2 "a stop with a reason on standard error" "$work/good" "$log" "$work/fake:/usr/bin:/bin"
has "$work/err" "aliasidx: USER.SL2 ended early" "a stop with a reason"
has "$work/err" "aliasidx -P failed with exit code 2 in $work/good (its last line: READ Error 100 on file USER.SL2)" \
  "a stop with a reason"
has "$log" "aliasidx: USER.SL2 ended early" "a stop with a reason"
if grep -q $'\r' "$log" "$work/err"; then fail "a stop with a reason: CRs in the log or on standard error"; fi
printf '%s\n' '#!/bin/sh' ': >ALIAS.SL2' 'exit 0' >"$work/fake/aliasidx"
night 1 "an index not whole after the run" "$work/good" "$log" "$work/fake:/usr/bin:/bin"
has "$work/err" "aliasidx-check after the run: board: incomplete: an interrupted run, run aliasidx again" \
  "an index not whole after the run"

# The log on standard output, as under systemd.
board journal
night 0 "log on standard output" "$work/journal" -
[ ! -s "$log" ] || fail "log on standard output: the log file was written"
head -n 1 "$work/out" | grep -Eq "${dated}aliasidx-nightly $work/journal\$" \
  || { cat "$work/out" >&2; fail "log on standard output: no dated line"; }
has "$work/out" "done: board: sound and whole, 7 aliases" "log on standard output"

echo "nightly: ok"
