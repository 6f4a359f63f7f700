#!/usr/bin/env bash
# The whole-job benchmark: builds boards with mkboard, runs aliasidx on each
# (standard output to a file) beside the job's one-commit floor measured
# on the same disk in the same round, holds the figures against the
# targets, prints the targets with a pass or miss mark, and writes
# everything into docs/performance.md between the bench markers; the rest
# of that page is kept as it is.
#
#   bench/run_bench.sh [BOARD...]      BOARD: random-1k random-10k
#                                      random-100k random-1m ascending-10k
#                                      ascending-200k ascending-1m
#                                      (default all)
# Environment:
#   BUILD_DIR    build directory with aliasidx, mkboard, aliasidx-check,
#                job_floor and lock_watch (default build; best a Release
#                build)
#   BENCH_DIR    where the boards go (default a fresh temporary directory)
#   BENCH_RUNS   rounds per board, the fastest of each kind of run is shown
#                (default 2, and 5 for a board whose first round's run took
#                under 2 seconds)
#   OUT          the page to write (default docs/performance.md)
#
# Per board, each round: the floor (bench/job_floor: one sequential read
# of USER.SL2, one sequential write of an ALIAS.SL2 of the size the run
# leaves, one fsync), then the run on the multinode board (NodeTotal 2),
# the same run on a single-node copy of the board (NodeTotal 1), and the
# run with -P on a fresh copy of USER.SL2 (-P changes it). Every timed run
# replaces the index a run before it left, as a nightly run does, and is
# watched by bench/lock_watch. Before the rounds the first run of each
# board is checked: its summary against the board (mkboard's users, the
# checker's "sound and whole" and its count of aliases), and so are the
# runs with -P (the summary, a purge line per rejected alias, the board
# the checker finds sound and whole after one of them). System calls are
# counted in separate runs with perf's system call tracepoints where perf
# works, else with strace -c -f. Needs /usr/bin/time (Debian: time) and
# strace or perf (Debian: strace, linux-perf).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build}
case $BUILD in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
OUT=${OUT:-$ROOT/docs/performance.md}
ROUNDS=${BENCH_RUNS:-2}

ALIASIDX=$BUILD/app/aliasidx
MKBOARD=$BUILD/tools/mkboard
CHECK=$BUILD/tools/aliasidx-check
FLOOR=$BUILD/bench/job_floor
WATCH=$BUILD/bench/lock_watch
for p in "$ALIASIDX" "$MKBOARD" "$CHECK" "$FLOOR" "$WATCH"; do
  [[ -x $p ]] || { echo "run_bench: $p missing; build the bench target first" >&2; exit 2; }
done
# The measuring tools come from Debian's packages, installed when absent.
need=()
[[ -x /usr/bin/time ]] || need+=(time)
command -v strace >/dev/null 2>&1 || need+=(strace)
if [[ ${#need[@]} -gt 0 ]]; then
  sudo=""
  [[ $(id -u) -ne 0 ]] && command -v sudo >/dev/null 2>&1 && sudo=sudo
  $sudo apt-get update >/dev/null && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${need[@]}" >/dev/null ||
    echo "run_bench: could not install ${need[*]}" >&2
fi
[[ -x /usr/bin/time ]] || { echo "run_bench: /usr/bin/time missing (apt-get install time)" >&2; exit 2; }

COUNTER=
if perf stat -e raw_syscalls:sys_enter true >/dev/null 2>&1; then
  COUNTER=perf
elif command -v strace >/dev/null 2>&1; then
  COUNTER=strace
else
  echo "run_bench: neither perf nor strace can count system calls (apt-get install strace)" >&2
  exit 2
fi

WORK=${BENCH_DIR:-$(mktemp -d /tmp/aliasidx-bench.XXXXXX)}
mkdir -p "$WORK"

declare -A USERS=([random-1k]=1000 [random-10k]=10000 [random-100k]=100000 [random-1m]=1000000
  [ascending-10k]=10000 [ascending-200k]=200000 [ascending-1m]=1000000)
declare -A FLAGS=([random-1k]='' [random-10k]='' [random-100k]='' [random-1m]='' [ascending-10k]=--ascending
  [ascending-200k]=--ascending [ascending-1m]=--ascending)
BOARDS=("$@")
[[ ${#BOARDS[@]} -gt 0 ]] || BOARDS=(random-1k random-10k random-100k random-1m ascending-10k ascending-200k ascending-1m)
for board in "${BOARDS[@]}"; do
  [[ -n ${USERS[$board]:-} ]] || { echo "run_bench: unknown board $board" >&2; exit 2; }
done

# The targets, held against the figures of the board each names.
LIMIT_FLOOR=20       # random-1m: the run's wall time, times its floor
LIMIT_PURGE=25       # random-1m: the -P run's, times the same floor
LIMIT_REFUSED=4      # random-1m: refusals in a row of a node trying every 0.5 s
LIMIT_FSYNC=8        # every board: fsyncs in one run
LIMIT_BYTES=110      # every board shape: peak memory per user, bytes
LIMIT_SINGLE=1.3     # random-1m: single-node wall time, times multinode
# ascending-200k: the run within twice its floor plus the run's CPU time.

# The system calls counted by kind (fsync and fdatasync are the commits).
KINDS=(pread64 pwrite64 fcntl write fsync fdatasync)

die() { echo "run_bench: $*" >&2; exit 1; }
value() { sed -n "s/^$2=//p" "$1"; }
ratio() { awk -v a="$1" -v b="$2" -v d="${3:-2}" 'BEGIN{ if (b == 0) print "-"; else printf "%.*f", d, a / b }'; }
below() { awk -v a="$1" -v b="$2" 'BEGIN{exit !(a < b)}'; }
atMost() { awk -v a="$1" -v b="$2" 'BEGIN{exit !(a <= b)}'; }
larger() { if (($1 > $2)); then echo "$1"; else echo "$2"; fi; }

# One run of aliasidx in the board's directory (ARGS after DIR), standard
# output into DIR/out.txt, watched by lock_watch: "wall user sys rss_kib
# refused held" (wall to the millisecond, /usr/bin/time's to the
# hundredth), the last two the most refusals in a row of a node trying
# either header lock every 0.5 s and the longest stretch either was held.
timed_run() {
  local dir=$1
  shift
  "$WATCH" "$dir/USER.SL2" "$dir/ALIAS.SL2" >"$dir/watch.txt" &
  local watcher=$! code=0 began ended
  until [[ -s $dir/watch.txt ]]; do sleep 0.01; done
  cd "$dir"
  began=$EPOCHREALTIME
  /usr/bin/time -f "%U %S %M" -o "$dir/time.txt" "$ALIASIDX" "$@" >"$dir/out.txt" || code=$?
  ended=$EPOCHREALTIME
  cd "$ROOT"
  kill -INT "$watcher"
  wait "$watcher" || true
  ((code == 0)) || die "$dir: aliasidx $* failed (exit code $code)"
  local w=$dir/watch.txt
  local refused held
  refused=$(larger "$(value "$w" refused_USER.SL2)" "$(value "$w" refused_ALIAS.SL2)")
  held=$(awk -v a="$(value "$w" held_longest_USER.SL2)" -v b="$(value "$w" held_longest_ALIAS.SL2)" \
    'BEGIN{print (a > b ? a : b)}')
  echo "$(awk -v a="$began" -v b="$ended" 'BEGIN{printf "%.3f", b - a}') $(cat "$dir/time.txt") $refused $held"
}

# System calls of one run (ARGS after DIR, INTO): key=value lines (total
# and each kind) into INTO.
count_run() {
  local dir=$1 into=$2
  shift 2
  if [[ $COUNTER == perf ]]; then
    local events=(-e raw_syscalls:sys_enter)
    for k in "${KINDS[@]}"; do events+=(-e "syscalls:sys_enter_$k"); done
    # perf's complaints about tracepoint formats it cannot print go to a
    # file: only counts are wanted.
    (cd "$dir" && perf stat -x, -o "$dir/perf.txt" "${events[@]}" "$ALIASIDX" "$@" >"$dir/out.txt" 2>"$dir/perf.err") ||
      die "$dir: aliasidx $* failed under perf: $(tail -3 "$dir/perf.err")"
    mapfile -t v < <(grep -v '^#' "$dir/perf.txt" | grep -v '^$' | cut -d, -f1)
    {
      echo "total=${v[0]}"
      local i=1
      for k in "${KINDS[@]}"; do echo "$k=${v[$i]}"; i=$((i + 1)); done
    } >"$into"
  else
    (cd "$dir" && strace -c -f -o "$dir/strace.txt" "$ALIASIDX" "$@" >"$dir/out.txt") ||
      die "$dir: aliasidx $* failed under strace"
    {
      awk '$NF == "total" {print "total=" $4}' "$dir/strace.txt"
      for k in "${KINDS[@]}"; do
        awk -v k="$k" 'BEGIN{n=0} $NF == k {n = $4} END{print k "=" n}' "$dir/strace.txt"
      done
    } >"$into"
  fi
}
commits() { echo $(($(value "$1" fsync) + $(value "$1" fdatasync))); }

# The summary of the run in DIR/out.txt: "users entered rejected".
summary() {
  tr -d '\r' <"$1/out.txt" | awk '
    / users processed$/ && NF == 3 { u = $1 }
    / aliases found$/ && NF == 3 { e = $1 }
    / duplicate aliases!$/ && NF == 3 { r = $1 }
    END { if (u == "" || e == "") print "none"; else print u, e, (r == "" ? 0 : r) }'
}

# The board of DIR judged by the checker: its count of aliases, or a stop.
checked_aliases() {
  local verdict
  verdict=$("$CHECK" --board "$1" 2>&1 | tail -1) || die "$1: aliasidx-check: $verdict"
  [[ $verdict =~ ^board:\ sound\ and\ whole,\ ([0-9]+)\ alias ]] || die "$1: aliasidx-check: $verdict"
  echo "${BASH_REMATCH[1]}"
}

# USER.SL2 as mkboard wrote it, on disk (a copy left dirty in the page
# cache would be written by the -P run's commit of USER.SL2).
restore_users() {
  cp "$1.users" "$1/USER.SL2"
  sync "$1/USER.SL2"
}

# The standard output the bench's runs left (checked by now) is emptied
# and that committed before each timed step, so that no step's commit pays
# for another's leftovers: on ext4 a commit writes out the journal with
# what other files changed, and on a file system mounted with discard it
# discards the blocks they freed.
settle() {
  local f files=()
  for f in "$@"; do [[ -f $f/out.txt ]] && files+=("$f/out.txt"); done
  if ((${#files[@]} > 0)); then
    truncate -s 0 "${files[@]}"
    sync "${files[@]}"
  fi
}

# The floor of DIR's board on its disk: seconds.
floor_of() {
  "$FLOOR" floor "$1/USER.SL2" "$2" 1 "$1.floor" >"$1/floor.txt"
  value "$1/floor.txt" seconds
}

# The memory a run takes whatever the board: the empty board's peak.
mkdir -p "$WORK/empty"
"$MKBOARD" "$WORK/empty" --users 0 --nodes 2 >/dev/null
run=$(timed_run "$WORK/empty")
read -r _ _ _ EMPTY_RSS _ <<<"$run"

T_TIME="| Board | Users | Entered | Rejected | Floor s (slowest) | Run s | CPU s (user + sys) | Run / floor | -P s | -P / floor | Single-node s | Single / multi |
|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
T_MORE="| Board | Peak RSS KiB | Bytes per user | fsync (new / again / -P) | System calls (multi / single) | pread | pwrite | fcntl | write | Lock held s (run / -P) | Refused in a row (run / -P) |
|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
declare -A FLOOR_S WALL_S CPU_S PURGE_S SINGLE_S REFUSED REFUSED_P FSYNCS PER_USER

for board in "${BOARDS[@]}"; do
  dir=$WORK/$board
  single=$WORK/$board-single
  users=${USERS[$board]}
  rm -rf "$dir" "$single"
  echo "== $board: $users users" >&2
  # shellcheck disable=SC2086
  made=$("$MKBOARD" "$dir" --users "$users" ${FLAGS[$board]} --nodes 2)
  # shellcheck disable=SC2086
  "$MKBOARD" "$single" --users "$users" ${FLAGS[$board]} --nodes 1 >/dev/null
  cmp -s "$dir/USER.SL2" "$single/USER.SL2" || die "$board: the single-node board's USER.SL2 differs"
  [[ $made =~ ([0-9]+)\ live ]] || die "$board: mkboard said \"$made\""
  live=${BASH_REMATCH[1]}
  cp "$dir/USER.SL2" "$dir.users"
  sync "$dir.users"

  # The first run of each board, counted and checked: the users it
  # processed are the board's, the aliases it says it entered are those
  # of an index the checker finds sound and whole; the single-node run
  # says the same.
  count_run "$dir" "$dir/calls.new"
  read -r processed entered rejected <<<"$(summary "$dir")"
  [[ $processed == "$live" ]] || die "$board: summary \"$(summary "$dir")\", the board has $live users"
  checked=$(checked_aliases "$dir")
  [[ $checked == "$entered" ]] || die "$board: the checker counts $checked aliases, the run $entered"
  count_run "$single" "$single/calls.new"
  [[ $(summary "$single") == "$processed $entered $rejected" ]] ||
    die "$board: single-node summary \"$(summary "$single")\" differs from \"$processed $entered $rejected\""
  checked=$(checked_aliases "$single")
  [[ $checked == "$entered" ]] || die "$board: single-node: the checker counts $checked aliases, the run $entered"
  aliasBytes=$(stat -c %s "$dir/ALIAS.SL2")

  best_floor='' slow_floor=0 best_wall='' best_user='' best_sys='' best_purge='' best_single='' rss=0
  refused='' refused_p='' held='' held_p='' worst_refused=0
  rounds=$ROUNDS
  for ((round = 0; round < rounds; ++round)); do
    settle "$dir" "$single"
    f=$(floor_of "$dir" "$aliasBytes")
    [[ -n $f ]] || die "$board: job_floor gave no time"
    settle "$dir" "$single"
    run=$(timed_run "$dir")
    read -r w u s m r h <<<"$run"
    rss=$(larger "$m" "$rss")
    worst_refused=$(larger "$r" "$worst_refused")
    if [[ -z $best_floor ]] || below "$f" "$best_floor"; then best_floor=$f; fi
    if below "$slow_floor" "$f"; then slow_floor=$f; fi
    if [[ -z $best_wall ]] || below "$w" "$best_wall"; then
      best_wall=$w best_user=$u best_sys=$s refused=$r held=$h
    fi
    settle "$dir" "$single"
    run=$(timed_run "$single")
    read -r ws _ <<<"$run"
    if [[ -z $best_single ]] || below "$ws" "$best_single"; then best_single=$ws; fi
    settle "$dir" "$single"
    run=$(timed_run "$dir" -P)
    read -r wp _ _ _ rp hp <<<"$run"
    [[ $(summary "$dir") == "$processed $entered $rejected" ]] ||
      die "$board: -P summary \"$(summary "$dir")\" differs from \"$processed $entered $rejected\""
    purged=$(grep -c ' - purged from user file' "$dir/out.txt" || true)
    [[ $purged == "$rejected" ]] || die "$board: -P purged $purged aliases of $rejected rejected"
    restore_users "$dir"
    if [[ -z $best_purge ]] || below "$wp" "$best_purge"; then best_purge=$wp refused_p=$rp held_p=$hp; fi
    # Short runs are noisy: without BENCH_RUNS, a board whose run took
    # under 2 s has 5 rounds.
    if [[ $round == 0 && -z ${BENCH_RUNS:-} ]] && below "$w" 2; then rounds=5; fi
  done

  # The system calls of a run again (an index to replace), of one with -P
  # (on a fresh copy of USER.SL2; the board it leaves checked too) and of
  # the single-node run again.
  count_run "$dir" "$dir/calls.again"
  count_run "$dir" "$dir/calls.purge" -P
  checked=$(checked_aliases "$dir")
  [[ $checked == "$entered" ]] || die "$board: after -P the checker counts $checked aliases, the run $entered"
  restore_users "$dir"
  count_run "$single" "$single/calls.again"
  rm -f "$dir.users"

  cpu=$(awk -v u="$best_user" -v s="$best_sys" 'BEGIN{printf "%.2f", u + s}')
  FLOOR_S[$board]=$best_floor WALL_S[$board]=$best_wall CPU_S[$board]=$cpu PURGE_S[$board]=$best_purge
  SINGLE_S[$board]=$best_single REFUSED[$board]=$refused REFUSED_P[$board]=$refused_p
  c=$dir/calls.again
  FSYNCS[$board]=$(larger "$(commits "$dir/calls.new")" "$(larger "$(commits "$c")" "$(commits "$dir/calls.purge")")")
  # Below 100,000 users the fixed part (the program, its buffers) hides it.
  PER_USER[$board]=$(awk -v r="$rss" -v e="$EMPTY_RSS" -v u="$users" \
    'BEGIN{ if (u < 100000) print "-"; else printf "%.1f", (r - e) * 1024 / u}')
  T_TIME+=$'\n'"| $board | $users | $entered | $rejected | $best_floor ($slow_floor) | $best_wall | $cpu ($best_user + $best_sys) | $(ratio "$best_wall" "$best_floor") | $best_purge | $(ratio "$best_purge" "$best_floor") | $best_single | $(ratio "$best_single" "$best_wall") |"
  worst=
  [[ $worst_refused != "$refused" ]] && worst=" (worst round $worst_refused)"
  T_MORE+=$'\n'"| $board | $rss | ${PER_USER[$board]} | $(commits "$dir/calls.new") / $(commits "$c") / $(commits "$dir/calls.purge") | $(value "$c" total) / $(value "$single/calls.again" total) | $(value "$c" pread64) | $(value "$c" pwrite64) | $(value "$c" fcntl) | $(value "$c" write) | $held / $held_p | $refused$worst / $refused_p |"
done

# The targets, each with its figure and a mark.
T_TARGETS="| Target | Limit | Figure | Mark |
|---|---:|---:|---|"
MISSED=0
target() {
  local what=$1 limit=$2 figure=$3 mark
  if [[ $figure == "-" || -z $figure ]]; then
    mark="not measured"
    figure="-"
  elif atMost "$figure" "$limit"; then
    mark="pass"
  else
    mark="**missed**"
    MISSED=$((MISSED + 1))
  fi
  T_TARGETS+=$'\n'"| $what | $limit | $figure | $mark |"
}
has() { [[ -n ${WALL_S[$1]:-} ]]; }
if has random-1m; then
  target "random-1m: run / floor" "$LIMIT_FLOOR" "$(ratio "${WALL_S[random-1m]}" "${FLOOR_S[random-1m]}" 1)"
  target "random-1m: -P run / floor" "$LIMIT_PURGE" "$(ratio "${PURGE_S[random-1m]}" "${FLOOR_S[random-1m]}" 1)"
  target "random-1m: refused in a row, a node trying every 0.5 s" "$LIMIT_REFUSED" "${REFUSED[random-1m]}"
  target "random-1m: the same during the -P run" "$LIMIT_REFUSED" "${REFUSED_P[random-1m]}"
  target "random-1m: single-node / multinode" "$LIMIT_SINGLE" "$(ratio "${SINGLE_S[random-1m]}" "${WALL_S[random-1m]}")"
else
  for t in "run / floor:$LIMIT_FLOOR" "-P run / floor:$LIMIT_PURGE" "refused in a row:$LIMIT_REFUSED" \
    "single-node / multinode:$LIMIT_SINGLE"; do
    target "random-1m: ${t%%:*}" "${t##*:}" "-"
  done
fi
most_fsync=- most_bytes=- bytes_board=
for board in "${BOARDS[@]}"; do
  if [[ $most_fsync == - ]] || ((FSYNCS[$board] > most_fsync)); then most_fsync=${FSYNCS[$board]}; fi
  b=${PER_USER[$board]}
  if [[ $b != - ]] && { [[ $most_bytes == - ]] || below "$most_bytes" "$b"; }; then most_bytes=$b bytes_board=$board; fi
done
target "every board: fsyncs in a run (new index, again, -P)" "$LIMIT_FSYNC" "$most_fsync"
target "every board shape: peak memory per user, bytes${bytes_board:+ (most: $bytes_board)}" "$LIMIT_BYTES" "$most_bytes"
if has ascending-200k; then
  b=ascending-200k
  limit=$(awk -v f="${FLOOR_S[$b]}" -v c="${CPU_S[$b]}" 'BEGIN{printf "%.3f", 2 * f + c}')
  target "ascending-200k: run s, within 2 x floor + CPU (${FLOOR_S[$b]} s, ${CPU_S[$b]} s)" "$limit" "${WALL_S[$b]}"
else
  target "ascending-200k: run s, within 2 x floor + CPU" "-" "-"
fi

CPU_MODEL=$(lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -1)
CPUS=$(nproc 2>/dev/null || echo "?")
MEM=$(free -h 2>/dev/null | awk '/^Mem:/ {print $2}')
FS=$(df -T "$WORK" 2>/dev/null | awk 'NR == 2 {print $2}')
BUILD_TYPE=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$BUILD/CMakeCache.txt" 2>/dev/null)
RESULTS=$(
  cat <<EOF
<!-- bench:begin (written by bench/run_bench.sh; edits here are overwritten) -->
Run on $(date -u '+%Y-%m-%d %H:%M UTC'): $(uname -srm); ${CPU_MODEL:-unknown processor}, $CPUS CPUs,
${MEM:-?} memory; boards on ${FS:-?} in $WORK; build ${BUILD_TYPE:-unknown}; the fastest of
${BENCH_RUNS:-2 (5 when the run took under 2 s)} rounds; system calls counted with $COUNTER.

$T_TARGETS

$T_TIME

$T_MORE

Each round on a board: the floor (bench/job_floor: one sequential read of
USER.SL2, one sequential write of an ALIAS.SL2 of the size the run leaves,
one fsync), then the run on the multinode board (NodeTotal 2), the run on
the same board with NodeTotal 1, and the run with -P (on a fresh copy of
USER.SL2), each replacing the index the run before left; before each step
the output files of the runs before it are emptied and synced. Each
figure is the fastest round's (the floor's slowest beside it); CPU s is
that run's. Bytes per user: the largest peak resident memory of the
multinode runs less an empty board's ($EMPTY_RSS KiB), per user (from
100,000 users on; below, the fixed part hides it). fsync: in the first
run of the board (a new ALIAS.SL2), a run again, a run with -P. System
calls and the kinds after them: a multinode run again (the single-node
run's total beside it). Lock held: the longest stretch bench/lock_watch
(another descriptor probing each header every millisecond) found either
file's header locked. Refused in a row: the most attempts in a row that a
node trying either header lock every 0.5 s would have had refused, at the
worst moment for its first attempt (lock_watch lays the attempts over the
stretches it found, at every phase a millisecond apart), in the fastest
run (the worst round's beside it where it differs).
EOF
  echo "<!-- bench:end -->"
)

mkdir -p "$(dirname "$OUT")"
if [[ -f $OUT ]] && grep -q '^<!-- bench:begin' "$OUT" && grep -q '^<!-- bench:end -->' "$OUT"; then
  awk -v results="$RESULTS" '
    /^<!-- bench:begin/ { print results; skip = 1; next }
    /^<!-- bench:end -->/ { skip = 0; next }
    !skip { print }' "$OUT" >"$OUT.new"
  mv "$OUT.new" "$OUT"
else
  printf '# Performance\n\n## Benchmark\n\n%s\n' "$RESULTS" >>"$OUT"
fi
echo "$T_TARGETS"
echo "run_bench: $MISSED target(s) missed; results in $OUT (boards in $WORK)" >&2
