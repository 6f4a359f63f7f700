#!/usr/bin/env bash
# nightly_check.sh SCRIPT ALIASIDX ALIASIDX_CHECK MKBOARD
# The nightly script (nightly/aliasidx-nightly, or the installed or
# packaged program) run as a sysop runs it, on practice boards, with PATH
# leading to the programs given:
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
#     log; a failed check after the run;
#   a night stopped by SIGTERM, SIGINT or SIGHUP, to the script or its
#     process group, before, during and after the run of a board of 5000
#     users: every line of the run and every purge in the log, a dated
#     failure line, the signal's exit code; the night after it rebuilds
#     the index;
#   the log on standard output (-).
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

# Nights stopped by a signal, on a board of 5000 users (some hundreds of
# purges): SIGTERM, SIGINT or SIGHUP to the script alone or to its whole
# process group, during the check before the run, in the middle of the run
# (after its 20th purge), right after the run, or during the check after
# it. Stand-ins in PATH pick the moment and then run the real programs;
# the one of aliasidx keeps a second name of the run's output file, which
# outlives the script's temporary directory. In the middle of the run
# aliasidx is held (SIGSTOP) until the signal, or the one the script passes
# on, is pending, so the run is still going when it acts on it. The script
# leads a process group of its own, so a signal to the group reaches
# nothing of the test.
mkdir "$work/watch" "$work/tmp"
"$mkboard" "$work/pristine" --users 5000 --seed 7 >/dev/null || fail "mkboard could not write the board of 5000 users"
cat >"$work/watch/aliasidx" <<EOF
#!/bin/sh
# The signal: to the script (this program's parent) or to the process group.
send() { if [ "\$NIGHTLY_WHOM" = group ]; then kill -s "\$NIGHTLY_SIGNAL" 0; else kill -s "\$NIGHTLY_SIGNAL" "\$PPID"; fi; }
for out in "\$TMPDIR"/aliasidx-nightly.*/out; do ln -f "\$out" "$work/kept"; done
case \$NIGHTLY_MOMENT in
run)
    # The run's output reaches the night's output file through a pipe and
    # a copier: after the 20th purge line the copier holds aliasidx
    # (SIGSTOP), sends the signal, and lets it go on once the signal the
    # script passes on is pending; until then the run can get no further
    # than a full pipe, so it is still going when it acts on it.
    fifo=$work/run-output
    rm -f "\$fifo"
    mkfifo "\$fifo"
    run=''
    trap '[ -z "\$run" ] || kill -s TERM "\$run" 2>/dev/null' HUP INT QUIT TERM
    "$aliasidx" "\$@" >"\$fifo" &
    run=\$!
    (
        trap '' HUP INT QUIT TERM
        # within COMMAND...: COMMAND tried until it succeeds, for 30 seconds at most.
        within() { tries=0; until "\$@"; do tries=\$((tries + 1)); [ "\$tries" -lt 3000 ] || return 1; sleep 0.01; done; }
        state() { grep -q "^\$1:[[:space:]]*\$2\\\$" "/proc/\$run/status"; }
        purges=0
        while [ "\$purges" -lt 20 ] && IFS= read -r line; do
            printf '%s\n' "\$line"
            case \$line in " - purged from user file"*) purges=\$((purges + 1)) ;; esac
        done
        if [ "\$purges" -eq 20 ]; then
            kill -s STOP "\$run"
            within state State 'T.*'
            send
            within eval '! state ShdPnd "0*"'
            kill -s CONT "\$run"
        fi
        # The rest at once: the run gives its output a moment to drain
        # after a break, not the time of a shell's loop.
        exec cat
    ) <"\$fifo" &
    copier=\$!
    # As the script waits: a trap cuts wait short, and the status may then
    # be the trap's; wait again until the shell no longer knows the run.
    status=0
    wait "\$run" || status=\$?
    while kill -0 "\$run" 2>/dev/null; do status=0; wait "\$run" || status=\$?; done
    again=0
    wait "\$run" 2>/dev/null || again=\$?
    [ "\$again" -eq 127 ] || status=\$again
    wait "\$copier" || true
    rm -f "\$fifo"
    exit "\$status" ;;
ran)
    trap '' HUP INT QUIT TERM
    status=0; "$aliasidx" "\$@" || status=\$?; send; exit "\$status" ;;
*)
    exec "$aliasidx" "\$@" ;;
esac
EOF
cat >"$work/watch/aliasidx-check" <<EOF
#!/bin/sh
calls=\$(cat "$work/calls" 2>/dev/null || echo 0); calls=\$((calls + 1)); echo "\$calls" >"$work/calls"
case \$NIGHTLY_MOMENT:\$calls in
before:1|after:2)
    if [ "\$NIGHTLY_WHOM" = group ]; then kill -s "\$NIGHTLY_SIGNAL" 0; else kill -s "\$NIGHTLY_SIGNAL" "\$PPID"; fi ;;
esac
exec "$check" "\$@"
EOF
chmod +x "$work/watch/aliasidx" "$work/watch/aliasidx-check"
purges() { grep -c '^ - purged from user file$' "$1" || true; }
# signalled MOMENT WHOM SIGNAL: one night so stopped, on $work/big, its
# output in $work/out and $work/err; its exit code in $status.
signalled() {
  status=0
  rm -f "$work/kept" "$work/calls"
  # The signals as cron and systemd leave them: a shell that finds one
  # ignored cannot trap it.
  NIGHTLY_MOMENT=$1 NIGHTLY_WHOM=$2 NIGHTLY_SIGNAL=$3 TMPDIR=$work/tmp PATH=$work/watch:/usr/bin:/bin \
    env --default-signal=HUP,INT,QUIT,TERM setsid -w "$script" "$work/big" "$log" \
    >"$work/out" 2>"$work/err" </dev/null || status=$?
}
# stopped MOMENT WHOM SIGNAL EXIT-CODE WHERE: one night so stopped, on a
# fresh copy of the board; WHERE is what the failure line says after the
# signal's name.
stopped() {
  local moment=$1 whom=$2 signal=$3 want=$4 where=$5 what="SIG$3 to the $2 ($1)"
  rm -rf "$work/big"
  cp -r "$work/pristine" "$work/big"
  : >"$log"
  signalled "$moment" "$whom" "$signal"
  [ "$status" -eq "$want" ] || { cat "$work/err" "$log" >&2; fail "$what: exit code $status, expected $want"; }
  has "$work/err" "aliasidx-nightly: stopped by SIG$signal $where; see $log" "$what"
  tail -n 1 "$log" >"$work/last"
  grep -Eq "${dated}FAILED: " "$work/last" && grep -qF "FAILED: stopped by SIG$signal $where; see $log" "$work/last" \
    || { cat "$log" >&2; fail "$what: the log does not end with the dated failure line"; }
  [ -z "$(ls -A "$work/tmp")" ] || fail "$what: the temporary directory was left"
  if [ "$moment" = before ]; then
    hasnt "$log" "--- aliasidx -P" "$what"
    cmp -s "$work/pristine/USER.SL2" "$work/big/USER.SL2" || fail "$what: USER.SL2 changed without a run"
    return
  fi
  # The run's lines in the log are those of its output file, every one.
  awk '/^--- aliasidx -P$/ { on = 1; next } /^(---|===) / { on = 0 } on' "$log" >"$work/logged"
  tr -d '\r' <"$work/kept" >"$work/printed"
  cmp -s "$work/printed" "$work/logged" \
    || { diff "$work/printed" "$work/logged" | head >&2 || true; fail "$what: the log lacks lines of the run"; }
  # Every purge that reached USER.SL2 is named: each clears one alias
  # length byte.
  local cleared logged
  cleared=$({ cmp -l "$work/pristine/USER.SL2" "$work/big/USER.SL2" || true; } | wc -l)
  logged=$(purges "$work/logged")
  [ "$logged" -eq "$cleared" ] || fail "$what: $logged purges in the log, $cleared aliases cleared in USER.SL2"
  [ "$logged" -ge 20 ] || fail "$what: only $logged purges"
  if [ "$moment" = run ]; then
    [ "$logged" -lt "$all_purges" ] || fail "$what: the run was not stopped ($logged purges of $all_purges)"
    hasnt "$work/logged" "users processed" "$what"
  else
    [ "$logged" -eq "$all_purges" ] || fail "$what: $logged purges of a whole run's $all_purges"
  fi
}
# A whole night first, for the number of purges of a whole run.
cp -r "$work/pristine" "$work/whole"
night 0 "a whole night on 5000 users" "$work/whole"
all_purges=$(purges "$log")
[ "$all_purges" -gt 100 ] || fail "a whole night on 5000 users: only $all_purges purges"
broken='during aliasidx -P, which broke the run off (exit code 255): ALIAS.SL2 may lack aliases until the next run'
stopped before group TERM 143 'during the check before the run; aliasidx was not run'
stopped run script TERM 143 "$broken"
stopped run group INT 130 "$broken"
stopped run script HUP 129 "$broken"
stopped ran group HUP 129 'after aliasidx -P had built the index; it was not checked'
stopped after script TERM 143 'during the check after the run, aliasidx -P having built the index'
# The night after a stopped run rebuilds the index whole.
rm -rf "$work/big"
cp -r "$work/pristine" "$work/big"
signalled run group TERM
[ "$status" -eq 143 ] || fail "a night stopped for the next: exit code $status"
night 0 "the night after a stopped run" "$work/big"
has "$log" "which is not in the index" "the night after a stopped run (the check before it)"
tail -n 1 "$log" | grep -Eq "${dated}done: board: sound and whole, " || { cat "$log" >&2; fail "the night after a stopped run"; }

# The log on standard output, as under systemd.
board journal
night 0 "log on standard output" "$work/journal" -
[ ! -s "$log" ] || fail "log on standard output: the log file was written"
head -n 1 "$work/out" | grep -Eq "${dated}aliasidx-nightly $work/journal\$" \
  || { cat "$work/out" >&2; fail "log on standard output: no dated line"; }
has "$work/out" "done: board: sound and whole, 7 aliases" "log on standard output"

echo "nightly: ok"
