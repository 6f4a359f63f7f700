#!/usr/bin/env bash
# The fault sample: small faults of the product code kept as patches in
# tests/fault_sample/, each applied in turn to a copy of this checkout,
# built and run against the whole suite. A patch that no test notices
# names a behaviour the suite does not hold the code to.
#
#   tests/fault_sample.sh [PATCH...]
#
# PATCH is a patch file, or the name of one in tests/fault_sample/ (with
# or without .patch); the default is every patch there. Run on demand
# only: it takes about half a minute per patch.
#
# The working tree is copied first (build directories and .git left out),
# so other work may go on in the checkout meanwhile; the copy is built
# once (RelWithDebInfo, warnings as errors), then for each patch: applied,
# rebuilt, the suite run, reversed and rebuilt. A test that fails under a
# patch and fails again on the clean tree right after is not the patch's
# doing and does not count.
#
# Prints one line per patch (CAUGHT with its first failing tests, MISSED,
# "does not build" or "does not apply", the last two defects of the
# patch) and the total; exits 0 once every patch was tried, 2 when the
# clean copy cannot be set up. Needs bash, cmake, ninja or make, patch and
# coreutils.
#
# Environment: FAULT_SAMPLE_JOBS (default: the number of processors),
# FAULT_SAMPLE_TIMEOUT (seconds, default 120, for every test that sets no
# timeout of its own), FAULT_SAMPLE_LOGS (a directory that receives each
# patch's build and test logs).
#
# The whole script is one function, read before it runs: the checkout,
# this file included, may change while it works.
main() {
set -u -o pipefail

script_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P) || exit 2
root=$(cd "$script_dir/.." && pwd -P) || exit 2
sample_dir="$root/tests/fault_sample"
jobs=${FAULT_SAMPLE_JOBS:-$(nproc 2>/dev/null || echo 4)}
timeout=${FAULT_SAMPLE_TIMEOUT:-120}
logs_out=${FAULT_SAMPLE_LOGS:-}

say() { printf '%s\n' "$*" >&2; }
die() { say "fault_sample: $*"; exit 2; }

# A test that stops early may leave a helper it started running (a lock
# holder waits for its signal for ever). Whatever still runs a program of
# this copy's build was started here: it is ended, by its process id.
end_strays() {
  [ -d /proc ] || return 0
  local pids=() proc exe pid
  for proc in /proc/[0-9]*; do
    exe=$(readlink "$proc/exe" 2>/dev/null) || continue
    case "$exe" in "$work"/*) pids+=("${proc#/proc/}") ;; esac
  done
  [ ${#pids[@]} -gt 0 ] || return 0
  say "  ending ${#pids[@]} process(es) the tests left running: ${pids[*]}"
  kill -TERM "${pids[@]}" 2>/dev/null
  sleep 1
  for pid in "${pids[@]}"; do
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
  done
  return 0
}

for tool in cmake ctest patch; do
  command -v "$tool" >/dev/null 2>&1 || die "needs $tool"
done

# The patches, resolved before anything changes directory.
patches=()
if [ $# -eq 0 ]; then
  for p in "$sample_dir"/*.patch; do
    [ -f "$p" ] && patches+=("$p")
  done
  [ ${#patches[@]} -gt 0 ] || die "no patches in $sample_dir"
else
  for arg in "$@"; do
    if [ -f "$arg" ]; then
      patches+=("$(cd "$(dirname "$arg")" && pwd -P)/$(basename "$arg")")
    elif [ -f "$sample_dir/$arg" ]; then
      patches+=("$sample_dir/$arg")
    elif [ -f "$sample_dir/$arg.patch" ]; then
      patches+=("$sample_dir/$arg.patch")
    else
      die "no such patch: $arg"
    fi
  done
fi
if [ -n "$logs_out" ]; then
  mkdir -p "$logs_out" || die "cannot create $logs_out"
  logs_out=$(cd "$logs_out" && pwd -P)
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/fault-sample.XXXXXX") || die "cannot make a temporary directory"
cleanup() {
  end_strays
  if [ -n "$logs_out" ] && [ -d "$work/logs" ]; then
    cp -- "$work/logs"/* "$logs_out"/ 2>/dev/null && say "logs in $logs_out"
  fi
  rm -rf -- "$work"
}
trap cleanup EXIT
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM
src="$work/src"
bld="$work/build"
logs="$work/logs"
mkdir -p "$src" "$logs" "$work/patches" || die "cannot fill $work"

# The patches as they are now: the checkout may change while this runs.
names=()
for i in "${!patches[@]}"; do
  name=$(basename "${patches[$i]}" .patch)
  cp -- "${patches[$i]}" "$work/patches/$i.patch" || die "cannot read ${patches[$i]}"
  names+=("$name")
done

# Tracked and untracked files alike, without build trees and history.
say "copying $root"
shopt -s dotglob nullglob
for entry in "$root"/*; do
  case "$(basename "$entry")" in
    .git | build* | fuzz-build* | obj-*) continue ;;
  esac
  # A TMPDIR inside the checkout holds the copy itself.
  case "$work/" in "$entry"/*) continue ;; esac
  cp -a -- "$entry" "$src/" || die "cannot copy $entry"
done
shopt -u dotglob nullglob

generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
build() { cmake --build "$bld" -j "$jobs" >"$1" 2>&1; }

say "configuring and building the clean copy in $bld"
cmake -S "$src" -B "$bld" ${generator[@]+"${generator[@]}"} -DCMAKE_BUILD_TYPE=RelWithDebInfo -DALIASIDX_WERROR=ON \
  >"$logs/configure.log" 2>&1 || { cat "$logs/configure.log" >&2; die "configure failed"; }
build "$logs/clean-build.log" || { tail -40 "$logs/clean-build.log" >&2; die "the clean copy does not build"; }

# Names of the tests a ctest log reports as failed, one a line (without
# the "# GetParam() = ..." that parameterised tests carry).
failed_tests() {
  sed -n '/The following tests FAILED:/,$p' "$1" |
    sed -n 's/^[[:space:]]*[0-9][0-9]* - \(.*\) ([^()]*)[[:space:]]*$/\1/p' |
    sed 's/[[:space:]][[:space:]]*#.*$//'
}
run_suite() {
  ctest --test-dir "$bld" --timeout "$timeout" -j "$jobs" "$@" >"$log_file" 2>&1
  local rc=$?
  end_strays
  return $rc
}

say "running the suite on the clean copy"
log_file="$logs/clean-suite.log"
if ! run_suite; then
  say "warning: tests fail on the clean copy, they count for no patch:"
  failed_tests "$log_file" | sed 's/^/  /' >&2
fi

caught=0
unbuilt=0
total=${#names[@]}
width=20
for name in "${names[@]}"; do
  [ ${#name} -gt $width ] && width=${#name}
done
report() { printf "%-${width}s  %s\n" "$1" "$2"; }

for i in "${!names[@]}"; do
  name=${names[$i]}
  p="$work/patches/$i.patch"
  say "[$((i + 1))/$total] $name"
  if ! patch -p1 -d "$src" --dry-run --batch --forward -s <"$p" >"$logs/$name.apply.log" 2>&1; then
    report "$name" "does not apply"
    continue
  fi
  patch -p1 -d "$src" --batch --forward -s --no-backup-if-mismatch <"$p" >>"$logs/$name.apply.log" 2>&1 ||
    die "$name: applied in the dry run but not for real"
  result=""
  failing=()
  if ! build "$logs/$name.build.log"; then
    result="does not build"
    caught=$((caught + 1))
    unbuilt=$((unbuilt + 1))
  else
    log_file="$logs/$name.suite.log"
    if run_suite; then
      result="MISSED"
    else
      mapfile -t failing < <(failed_tests "$log_file")
      [ ${#failing[@]} -gt 0 ] || failing=("(ctest failed; see its log)")
    fi
  fi
  patch -p1 -d "$src" -R --batch -s --no-backup-if-mismatch <"$p" >>"$logs/$name.apply.log" 2>&1 ||
    die "$name: the patch does not reverse; the copy is no longer clean"
  build "$logs/$name.rebuild.log" || die "$name: the clean copy no longer builds after the reverse"
  if [ -z "$result" ]; then
    # The failures again, on the clean tree: those that stay are not the
    # patch's.
    log_file="$logs/$name.clean-rerun.log"
    still=()
    if ! run_suite --rerun-failed; then
      mapfile -t still < <(failed_tests "$log_file")
    fi
    own=()
    for t in "${failing[@]}"; do
      keep=1
      for s in ${still[@]+"${still[@]}"}; do
        [ "$t" = "$s" ] && keep=0
      done
      [ $keep -eq 1 ] && own+=("$t")
    done
    if [ ${#own[@]} -eq 0 ]; then
      result="MISSED (failed, but also on the clean tree: ${failing[*]:0:3})"
    else
      caught=$((caught + 1))
      shown=$(printf '%s, ' "${own[@]:0:3}")
      shown=${shown%, }
      [ ${#own[@]} -gt 3 ] && shown="$shown, ... (${#own[@]} tests)"
      result="CAUGHT  $shown"
    fi
  fi
  report "$name" "$result"
done

summary="caught $caught of $total"
[ $unbuilt -gt 0 ] && summary="$summary ($unbuilt of them do not build: a defect of the patch)"
echo "$summary"
exit 0
}

main "$@"
exit
