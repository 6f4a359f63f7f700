#!/bin/sh
# Builds the fuzz targets with clang and runs each for a while, side by
# side, each on its own corpus seeded from fuzz/seeds. Findings land in
# the work directory as crash-*, leak-* or timeout-* files; keep each as a
# regression case in fuzz/regressions/<target>/ once it is fixed.
#
# Usage: fuzz/run_fuzz.sh [SECONDS] [TARGET...]
#   SECONDS  time per target (default 600); TARGET: config, user, alias, cache
#   BUILD_DIR (default build-fuzz) and WORK_DIR (default BUILD_DIR/work) in the
#   environment choose where the build and the corpora go.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
[ $# -gt 0 ] && shift
targets=${*:-config user alias cache}
build=${BUILD_DIR:-$here/build-fuzz}
work=${WORK_DIR:-$build/work}

command -v clang++ >/dev/null || { echo "run_fuzz.sh: needs clang++ (apt-get install clang)" >&2; exit 2; }
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DALIASIDX_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
for t in $targets; do ninja -C "$build" "fuzz_$t" >/dev/null; done

for t in $targets; do
  mkdir -p "$work/corpus-$t" "$work/findings-$t"
  cp -n "$here/fuzz/seeds/$t/"* "$work/corpus-$t/" 2>/dev/null || true
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -max_len=16384 \
    -print_final_stats=1 -artifact_prefix="$work/findings-$t/" "$work/corpus-$t" \
    > "$work/log-$t.txt" 2>&1 &
done
wait
status=0
for t in $targets; do
  runs=$(grep -a 'stat::number_of_executed_units' "$work/log-$t.txt" | awk '{print $2}')
  found=$(ls "$work/findings-$t" | wc -l)
  echo "fuzz_$t: ${runs:-?} runs in ${seconds}s, corpus $(ls "$work/corpus-$t" | wc -l) files, findings $found"
  [ "$found" -eq 0 ] || status=1
done
exit $status
