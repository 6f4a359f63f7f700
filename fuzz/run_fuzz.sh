#!/bin/sh
# A fuzz campaign: builds the fuzz targets with clang, runs each target in
# turn on many cores (libFuzzer's -fork), merges and minimises its corpus,
# and keeps every finding as a regression case; with COVERAGE=1 it then
# runs the merged corpora through a build with clang's source-based
# coverage and lists the lines of the program's folders that no input
# reaches.
#
# Usage: fuzz/run_fuzz.sh [SECONDS] [TARGET...]
#   SECONDS  time per target (default 600); TARGET: config, user, alias,
#            build, nodes (default all five)
# Environment:
#   JOBS      workers per target (default: the processors less one)
#   SANITIZE  1 (default): AddressSanitizer and UndefinedBehaviorSanitizer,
#             as the suite's own build; 0: the fuzzer's coverage alone, about
#             four times the runs, for a long campaign, whose merged corpus
#             is then run once under the sanitizers (SANITIZED_BUILD_DIR,
#             default build-fuzz)
#   COVERAGE  1: the coverage report after the runs (WORK_DIR/coverage.txt,
#             and the lines no input reaches in WORK_DIR/unreached.txt)
#   BUILD_DIR (default build-fuzz, or build-fuzz-fast with SANITIZE=0) and
#   WORK_DIR (default BUILD_DIR/work): where the builds and corpora go.
#
# Each target's corpus (WORK_DIR/corpus-TARGET) starts from fuzz/seeds and
# fuzz/regressions and grows from run to run; after the runs it is merged
# into WORK_DIR/merged-TARGET, the smallest set of inputs with the same
# coverage. A finding (crash-*, leak-*, timeout-*, oom-*) is copied into
# fuzz/regressions/TARGET/ under its own name, where the suite's replay
# (tests/reliability/fuzz_replay_test) runs it from then on: fix the
# program, then commit it. Exit code 0 without findings, 1 with, 2 when
# the tools are missing.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
[ $# -gt 0 ] && shift
targets=${*:-config user alias build nodes}
sanitize=${SANITIZE:-1}
if [ "$sanitize" = 1 ]; then
  build=${BUILD_DIR:-$here/build-fuzz}
  sanitizers=ON
else
  build=${BUILD_DIR:-$here/build-fuzz-fast}
  sanitizers=OFF
fi
work=${WORK_DIR:-$build/work}
cores=$(nproc 2>/dev/null || echo 2)
jobs=${JOBS:-$((cores > 1 ? cores - 1 : 1))}

command -v clang++ >/dev/null || { echo "run_fuzz.sh: needs clang++ (apt-get install clang)" >&2; exit 2; }
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DALIASIDX_FUZZ=ON -DALIASIDX_FUZZ_SANITIZERS=$sanitizers -DBUILD_TESTING=OFF >/dev/null
for t in $targets; do ninja -C "$build" "fuzz_$t" >/dev/null; done

mkdir -p "$work"
status=0
for t in $targets; do
  corpus=$work/corpus-$t findings=$work/findings-$t merged=$work/merged-$t
  # Findings of an earlier campaign were kept already.
  rm -rf "$findings"
  mkdir -p "$corpus" "$findings"
  cp -n "$here/fuzz/seeds/$t/"* "$corpus/" 2>/dev/null || true
  cp -n "$here/fuzz/regressions/$t/"* "$corpus/" 2>/dev/null || true
  start=$(date +%s)
  "$build/fuzz/fuzz_$t" -fork="$jobs" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -max_total_time="$seconds" -timeout=10 -max_len=16384 -artifact_prefix="$findings/" "$corpus" \
    >"$work/log-$t.txt" 2>&1 || true
  took=$(($(date +%s) - start))
  # The fork mode's last status line counts the runs of all its workers.
  runs=$(grep -a -o '^#[0-9]*' "$work/log-$t.txt" | tail -n 1 | tr -d '#')
  rm -rf "$merged"
  mkdir -p "$merged"
  "$build/fuzz/fuzz_$t" -merge=1 -timeout=10 -max_len=16384 "$merged" "$corpus" >"$work/merge-$t.txt" 2>&1 || true
  # A campaign without the sanitizers has its merged corpus run once more
  # under them: a memory fault that changed no output is found there.
  if [ "$sanitizers" = OFF ]; then
    checked=${SANITIZED_BUILD_DIR:-$here/build-fuzz}
    cmake -S "$here" -B "$checked" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
      -DALIASIDX_FUZZ=ON -DALIASIDX_FUZZ_SANITIZERS=ON -DBUILD_TESTING=OFF >/dev/null
    ninja -C "$checked" "fuzz_$t" >/dev/null
    if ! "$checked/fuzz/fuzz_$t" -runs=0 -timeout=30 -max_len=16384 -artifact_prefix="$findings/sanitized-" "$merged" \
      >"$work/sanitized-$t.txt" 2>&1; then
      echo "fuzz_$t: the merged corpus fails under the sanitizers: see $work/sanitized-$t.txt"
      status=1
    fi
  fi
  found=0
  for f in "$findings"/*; do
    [ -f "$f" ] || continue
    mkdir -p "$here/fuzz/regressions/$t"
    cp "$f" "$here/fuzz/regressions/$t/"
    echo "fuzz_$t: finding $(basename "$f"), kept as fuzz/regressions/$t/$(basename "$f")"
    found=$((found + 1))
  done
  echo "fuzz_$t: ${runs:-?} runs in ${took} s on $jobs workers (sanitizers $sanitizers)," \
    "corpus $(ls "$corpus" | wc -l) files, merged $(ls "$merged" | wc -l), findings $found"
  [ "$found" -eq 0 ] || status=1
done

if [ "${COVERAGE:-0}" = 1 ]; then
  profdata=$(command -v llvm-profdata || ls /usr/lib/llvm-*/bin/llvm-profdata 2>/dev/null | tail -n 1)
  cov=$(command -v llvm-cov || ls /usr/lib/llvm-*/bin/llvm-cov 2>/dev/null | tail -n 1)
  if [ -z "$profdata" ] || [ -z "$cov" ]; then
    echo "run_fuzz.sh: needs llvm-profdata and llvm-cov" >&2
    exit 2
  fi
  covbuild=$build-coverage
  cmake -S "$here" -B "$covbuild" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
    -DALIASIDX_FUZZ=ON -DALIASIDX_FUZZ_SANITIZERS=OFF -DBUILD_TESTING=OFF \
    -DCMAKE_CXX_FLAGS="-fprofile-instr-generate -fcoverage-mapping" \
    -DCMAKE_EXE_LINKER_FLAGS="-fprofile-instr-generate" >/dev/null
  objects=
  rm -f "$work"/cov-*.profraw
  for t in $targets; do
    ninja -C "$covbuild" "fuzz_$t" >/dev/null
    LLVM_PROFILE_FILE="$work/cov-$t-%p.profraw" "$covbuild/fuzz/fuzz_$t" -runs=0 -max_len=16384 \
      "$work/merged-$t" >"$work/coverage-run-$t.txt" 2>&1 || true
    objects="$objects -object=$covbuild/fuzz/fuzz_$t"
  done
  "$profdata" merge -sparse "$work"/cov-*.profraw -o "$work/coverage.profdata"
  # Only the program's own folders: the platform, the harness and the
  # checker are not what is fuzzed.
  keep='(platform|fuzz|tools|tests|/usr)/'
  # shellcheck disable=SC2086 # $objects is a list of options
  "$cov" report -instr-profile="$work/coverage.profdata" $objects -ignore-filename-regex="$keep" \
    >"$work/coverage-files.txt"
  # shellcheck disable=SC2086
  "$cov" show -instr-profile="$work/coverage.profdata" $objects -ignore-filename-regex="$keep" \
    -show-line-counts -use-color=false >"$work/coverage-lines.txt"
  # Lines counted 0, as FILE:LINE: text.
  awk '/^\/.*:$/ { file = substr($0, 1, length($0) - 1); sub(".*/(app|recfile|tree|bbsconfig|multitask)/", "&", file); next }
       /^ *[0-9]+\| *0\|/ { split($0, part, "|"); line = part[1] + 0; text = $0; sub(/^[^|]*\|[^|]*\|/, "", text);
                           print file ":" line ":" text }' "$work/coverage-lines.txt" |
    sed "s|^$here/||" >"$work/unreached.txt"
  # Lines per folder: covered of instrumented.
  awk -v root="$here/" '/^[^ ]*\.(cpp|h) / || /^(app|recfile|tree|bbsconfig|multitask)\// {
         name = $1; sub(root, "", name); split(name, p, "/"); folder = p[1];
         lines[folder] += $8; missed[folder] += $9 }
       END { for (f in lines) printf "%-10s %6d lines, %6d reached (%.1f%%)\n", f, lines[f], lines[f] - missed[f],
                                   lines[f] ? 100 * (lines[f] - missed[f]) / lines[f] : 0 }' \
    "$work/coverage-files.txt" | sort >"$work/coverage.txt"
  cat "$work/coverage.txt"
  echo "lines no input reaches: $(wc -l <"$work/unreached.txt") (in $work/unreached.txt)"
fi
exit $status
