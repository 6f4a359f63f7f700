#!/usr/bin/env bash
# The whole-job benchmark: builds boards with mkboard, runs aliasidx on each
# (standard output to a file) and writes the figures into
# docs/performance.md, between the bench markers; the rest of that page is
# kept as it is.
#
#   bench/run_bench.sh [BOARD...]      BOARD: random-1k random-10k
#                                      random-100k random-1m ascending-10k
#                                      ascending-200k (default all)
# Environment:
#   BUILD_DIR    build directory with aliasidx, mkboard, transfer_model,
#                job_floor and lock_watch (default build; best a Release or
#                RelWithDebInfo build)
#   BENCH_DIR    where the boards go (default a fresh temporary directory)
#   BENCH_RUNS   timed runs per board, the fastest is shown (default 1, and
#                5 for a board whose first run took under 2 seconds)
#   BENCH_NODES  NodeTotal of the boards (default 2: multinode, locks real)
#   BENCH_STRACE_SECONDS  strace -c -f only for boards whose run took less
#                (default 0.1, the smallest board; strace slows a run about
#                thirty times)
#   OUT          the page to write (default docs/performance.md)
#
# System calls are counted with perf's system call tracepoints where perf
# works, else with strace -c -f. Needs /usr/bin/time (Debian: time) and
# strace or perf (Debian: strace, linux-perf).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build}
case $BUILD in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
OUT=${OUT:-$ROOT/docs/performance.md}
RUNS=${BENCH_RUNS:-1}
NODES=${BENCH_NODES:-2}
STRACE_SECONDS=${BENCH_STRACE_SECONDS:-0.1}

ALIASIDX=$BUILD/app/aliasidx
MKBOARD=$BUILD/tools/mkboard
MODEL=$BUILD/bench/transfer_model
FLOOR=$BUILD/bench/job_floor
WATCH=$BUILD/bench/lock_watch
for p in "$ALIASIDX" "$MKBOARD" "$MODEL" "$FLOOR" "$WATCH"; do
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
HAVE_STRACE=$(command -v strace >/dev/null 2>&1 && echo yes || echo no)

WORK=${BENCH_DIR:-$(mktemp -d /tmp/aliasidx-bench.XXXXXX)}
mkdir -p "$WORK"

declare -A USERS=([random-1k]=1000 [random-10k]=10000 [random-100k]=100000 [random-1m]=1000000
  [ascending-10k]=10000 [ascending-200k]=200000)
declare -A FLAGS=([random-1k]= [random-10k]= [random-100k]= [random-1m]= [ascending-10k]=--ascending
  [ascending-200k]=--ascending)
BOARDS=("$@")
[[ ${#BOARDS[@]} -gt 0 ]] || BOARDS=(random-1k random-10k random-100k random-1m ascending-10k ascending-200k)
# On a multinode board the run holds both header locks for the walk and
# serves both trees from memory; the model counts that run's reads.
CACHED=
[[ $NODES -gt 1 ]] && CACHED=cached_

# The system calls counted by kind; the rest are summed as "other".
KINDS=(pread64 pwrite64 fcntl newfstatat openat close fsync write lseek)

value() { sed -n "s/^$2=//p" "$1"; }

# Timed runs in the board's directory: "wall user sys rss_kib held_user
# held_alias" of the fastest run (the largest peak of all runs), the last
# two the longest time another node found each file's header locked.
timed() {
  local program=$1 dir=$2 best= rss=0 runs=$RUNS
  for ((i = 0; i < runs; ++i)); do
    "$WATCH" "$dir/USER.SL2" "$dir/ALIAS.SL2" >"$dir/watch.txt" &
    local watcher=$!
    until [[ -s $dir/watch.txt ]]; do sleep 0.01; done
    (cd "$dir" && /usr/bin/time -f "%e %U %S %M" -o "$dir/time.txt" "$program" >"$dir/out.txt")
    kill -INT "$watcher"
    wait "$watcher" || true
    read -r w u s m <"$dir/time.txt"
    local held="$(value "$dir/watch.txt" held_longest_USER.SL2) $(value "$dir/watch.txt" held_longest_ALIAS.SL2)"
    if ((m > rss)); then rss=$m; fi
    if [[ -z $best ]] || awk -v a="$w" -v b="${best%% *}" 'BEGIN{exit !(a < b)}'; then best="$w $u $s"; bestHeld=$held; fi
    # Short runs are noisy: without BENCH_RUNS, one under 2 s is run 5 times.
    if [[ $i == 0 && -z ${BENCH_RUNS:-} ]] && awk -v a="$w" 'BEGIN{exit !(a < 2)}'; then runs=5; fi
  done
  echo "$best $rss $bestHeld"
}

# System calls of one run: key=value lines (total, each kind, probes,
# setlk) into $2.
count_calls() {
  local dir=$1 into=$2
  if [[ $COUNTER == perf ]]; then
    local events=(-e raw_syscalls:sys_enter)
    for k in "${KINDS[@]}"; do events+=(-e "syscalls:sys_enter_$k"); done
    # F_OFD_GETLK is 36, F_OFD_SETLK 37.
    events+=(-e syscalls:sys_enter_fcntl --filter 'cmd == 36' -e syscalls:sys_enter_fcntl --filter 'cmd == 37')
    (cd "$dir" && perf stat -x, -o "$dir/perf.txt" "${events[@]}" "$ALIASIDX" >/dev/null)
    grep -v '^#' "$dir/perf.txt" | grep -v '^$' | cut -d, -f1 >"$dir/perf.values"
    mapfile -t v <"$dir/perf.values"
    {
      echo "total=${v[0]}"
      local i=1
      for k in "${KINDS[@]}"; do echo "$k=${v[$i]}"; i=$((i + 1)); done
      echo "probes=${v[$i]}"
      echo "setlk=${v[$((i + 1))]}"
    } >"$into"
  else
    strace_calls "$dir" "$into"
  fi
}

# strace -c -f of one run; the lock probes and locks from a second, traced
# run of fcntl alone.
strace_calls() {
  local dir=$1 into=$2
  (cd "$dir" && strace -c -f -o "$dir/strace.txt" "$ALIASIDX" >/dev/null)
  (cd "$dir" && strace -f -e trace=fcntl -o "$dir/fcntl.txt" "$ALIASIDX" >/dev/null)
  {
    awk '$NF == "total" {print "total=" $4}' "$dir/strace.txt"
    for k in "${KINDS[@]}"; do
      awk -v k="$k" 'BEGIN{n=0} $NF == k {n = $4} END{print k "=" n}' "$dir/strace.txt"
    done
    echo "probes=$(grep -c F_OFD_GETLK "$dir/fcntl.txt" || true)"
    echo "setlk=$(grep -c F_OFD_SETLK "$dir/fcntl.txt" || true)"
  } >"$into"
}

ratio() { awk -v a="$1" -v b="$2" -v d="${3:-2}" 'BEGIN{ if (b == 0) print "-"; else printf "%.*f", d, a / b }'; }

# The transfers a run makes besides those on USER.SL2 and ALIAS.SL2 (the
# dynamic loader's, CONFIG.SL2's): the host count on an empty board less
# the model's.
mkdir -p "$WORK/empty"
"$MKBOARD" "$WORK/empty" --users 0 --nodes "$NODES" >/dev/null
"$MODEL" "$WORK/empty" >"$WORK/empty/model.txt"
count_calls "$WORK/empty" "$WORK/empty/calls.txt"
BASE=$(($(value "$WORK/empty/calls.txt" pread64) + $(value "$WORK/empty/calls.txt" pwrite64) -
  $(value "$WORK/empty/model.txt" ${CACHED}transfers)))
# The memory a run takes whatever the board: the empty board's peak.
RUNS_SAVED=$RUNS
RUNS=1
read -r _ _ _ EMPTY_RSS _ < <(timed "$ALIASIDX" "$WORK/empty")
RUNS=$RUNS_SAVED

T_TIME="| Board | Users | Aliases | Entered | Rejected | Wall s | CPU s (user + sys) | Peak RSS KiB |
|---|---:|---:|---:|---:|---:|---:|---:|"
T_CALLS="| Board | System calls | per alias | pread | pwrite | fcntl (probes + locks) | newfstatat | openat | close | fsync | write | lseek | other |
|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
T_XFER="| Board | Transfers (host) | Transfers (algorithm) | host / algorithm | Transfers per alias | Probes per transfer | Locks + unlocks | Commits (fsync) host / algorithm | Deepest walk name / alias |
|---|---:|---:|---:|---:|---:|---:|---:|---:|"
T_FLOOR="| Board | Run wall s | Floor s | Run / floor | Writes replayed s | Run / replay | Locks held s (USER.SL2 / ALIAS.SL2) | Memory per user, bytes | Name-tree records read (of users) | Host reads per tree record |
|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
STRACE_NOTES=

for board in "${BOARDS[@]}"; do
  [[ -n ${USERS[$board]:-} ]] || { echo "run_bench: unknown board $board" >&2; exit 2; }
  dir=$WORK/$board
  rm -rf "$dir"
  echo "== $board: ${USERS[$board]} users" >&2
  # shellcheck disable=SC2086
  "$MKBOARD" "$dir" --users "${USERS[$board]}" ${FLAGS[$board]} --nodes "$NODES" >"$dir.mkboard.txt"
  "$MODEL" "$dir" --writes "$dir.writes" >"$dir/model.txt"
  m=$dir/model.txt

  # The floor and the replayed writes just before the run, on the same disk.
  "$FLOOR" floor "$dir/USER.SL2" "$(value "$m" alias_file_bytes)" "$(value "$m" commits)" "$dir.floor" >"$dir/floor.txt"
  "$FLOOR" replay "$dir.writes" "$dir.replay" >"$dir/replay.txt"
  rm -f "$dir.floor" "$dir.replay"
  read -r wall user sys rss heldUser heldAlias < <(timed "$ALIASIDX" "$dir")
  summary=$(tr -d '\r' <"$dir/out.txt" | tail -3 | tr '\n' ' ')
  want="$(value "$m" users_processed) users processed $(value "$m" entered) aliases found"
  if [[ $summary != *"$want"* ]]; then
    echo "run_bench: $board: summary \"$summary\" differs from the model's \"$want\"" >&2
    exit 1
  fi
  cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN{printf "%.2f", u + s}')
  aliases=$(value "$m" aliases)
  entered=$(value "$m" entered)
  rejected=$((aliases - entered))
  T_TIME+=$'\n'"| $board | ${USERS[$board]} | $aliases | $entered | $rejected | $wall | $cpu ($user + $sys) | $rss |"

  count_calls "$dir" "$dir/calls.txt"
  c=$dir/calls.txt
  total=$(value "$c" total)
  known=0
  for k in "${KINDS[@]}"; do known=$((known + $(value "$c" "$k"))); done
  other=$((total - known))
  T_CALLS+=$'\n'"| $board | $total | $(ratio "$total" "$aliases" 1) | $(value "$c" pread64) | $(value "$c" pwrite64) | $(value "$c" fcntl) | $(value "$c" newfstatat) | $(value "$c" openat) | $(value "$c" close) | $(value "$c" fsync) | $(value "$c" write) | $(value "$c" lseek) | $other |"

  host=$(($(value "$c" pread64) + $(value "$c" pwrite64) - BASE))
  algo=$(value "$m" ${CACHED}transfers)
  floor=$(value "$dir/floor.txt" seconds)
  replay=$(value "$dir/replay.txt" seconds)
  # Below 100,000 users the fixed part (the program, its buffers) hides it.
  perUser=$(awk -v r="$rss" -v e="$EMPTY_RSS" -v u="${USERS[$board]}" 'BEGIN{ if (u < 100000) print "-"; else printf "%.1f", (r - e) * 1024 / u}')
  treeReads=$(($(value "$c" pread64) - BASE - ($(value "$m" ${CACHED}reads) - $(value "$m" name_records_read))))
  T_FLOOR+=$'\n'"| $board | $wall | $floor | $(ratio "$wall" "$floor") | $replay | $(ratio "$wall" "$replay") | $heldUser / $heldAlias | $perUser | $(value "$m" name_records_read) ($(ratio "$(value "$m" name_records_read)" "${USERS[$board]}")) | $(ratio "$treeReads" "$(value "$m" name_records_read)" 4) |"
  T_XFER+=$'\n'"| $board | $host | $algo | $(ratio "$host" "$algo" 4) | $(ratio "$algo" "$aliases" 1) | $(ratio "$(value "$c" probes)" "$((host + BASE))" 4) | $(value "$c" setlk) | $(value "$c" fsync) / $(value "$m" commits) | $(value "$m" deepest_name_walk) / $(value "$m" deepest_alias_walk) |"

  if [[ $HAVE_STRACE == yes ]] && awk -v w="$wall" -v l="$STRACE_SECONDS" 'BEGIN{exit !(w < l)}'; then
    (cd "$dir" && strace -c -f -o "$dir/strace.txt" "$ALIASIDX" >/dev/null)
    STRACE_NOTES+=$'\n'"strace -c -f, $board:"$'\n\n```\n'"$(cat "$dir/strace.txt")"$'\n```\n'
  fi
done

CPU_MODEL=$(lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -1)
CPUS=$(nproc 2>/dev/null || echo "?")
MEM=$(free -h 2>/dev/null | awk '/^Mem:/ {print $2}')
FS=$(df -T "$WORK" 2>/dev/null | awk 'NR == 2 {print $2}')
RESULTS=$(
  cat <<EOF
<!-- bench:begin (written by bench/run_bench.sh; edits here are overwritten) -->
Run on $(date -u '+%Y-%m-%d %H:%M UTC'): $(uname -srm); ${CPU_MODEL:-unknown processor}, $CPUS CPUs,
${MEM:-?} memory; boards on ${FS:-?} in $WORK; NodeTotal $NODES (multinode: the
region locks are real); build $(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$BUILD/CMakeCache.txt" 2>/dev/null); fastest of ${BENCH_RUNS:-1 (5 when under 2 s)} run(s); system calls counted with $COUNTER.
"Aliases" counts the users with an alias (each one name test and, unless
rejected, one insert); "per alias" divides by it.

$T_TIME

$T_CALLS

$T_XFER

Transfers (host) are the pread and pwrite calls of the run less the $BASE that
every run makes elsewhere (the dynamic loader, CONFIG.SL2), measured on an
empty board. Transfers (algorithm) are counted by bench/transfer_model from the
board's USER.SL2 and the algorithms of the run, the record files and the tree
($([[ -n $CACHED ]] && echo "counted for a run whose walks are served from memory, as on this multinode board" || echo "counted for walks over the file")).

$T_FLOOR

Floor: bench/job_floor, one sequential read of USER.SL2 and one sequential
write of an ALIAS.SL2 of the size the run leaves, with the run's number of
commits spread through it. Writes replayed: the run's own writes and commits
on ALIAS.SL2, in their order, with nothing between them (from transfer_model
--writes). Both just before the run, on the same disk. Locks held: the longest
stretch bench/lock_watch (another descriptor probing the header every
millisecond) found each file's header locked. Memory per user: the run's peak
resident memory less an empty board's ($EMPTY_RSS KiB), per user (from 100,000
users on; below, the fixed part hides it). Host reads
per tree record: the reads of the name-tree's records (all reads less batches,
headers and free prefixes) per distinct record met.
EOF
  if [[ -n $STRACE_NOTES ]]; then
    printf '%s\n' "$STRACE_NOTES"
  fi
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
echo "run_bench: results in $OUT (boards in $WORK)" >&2
