#!/usr/bin/env bash
# The Windows program's whole-job tests: the POSIX build's test programs
# that run the real program on generated boards, run again with the
# Windows build under Wine as the program (ALIASIDX_UNDER_TEST), and the
# test of both hosts on one board. Each case must pass as with the POSIX
# program: the same output byte for byte (CR LF), exit codes and files.
#
#   tests/wine_jobs.sh POSIX_BUILD WINDOWS_BUILD
#
# WINEPREFIX and WINEDEBUG are set by the caller (make windows-test).
# Left out, each for its reason:
#   - a read or write over another node's lock refused with 33: Windows
#     refuses it, Wine does not (docs/windows.md); shown on the simulated
#     platform and by windows_host_test on Windows (so too a long run's
#     progress, which those locks make long: the pseudo-terminal's tests
#     run the POSIX program);
#   - DOSDRIVE_X drive mappings: DOS names are Windows' own;
#   - SIGTERM and SIGHUP: Windows has no such signals (Ctrl+C, SIGINT under Wine, is
#     tested); RLIMIT_FSIZE, another user id, a mount namespace, the owner
#     and mode a new ALIAS.SL2 takes from USER.SL2: POSIX only (a Windows
#     file takes its access rules from its directory);
#   - a Ctrl+C while the console write is blocked on a full pipe: Wine's
#     CancelSynchronousIo does not cancel a blocked pipe write, so the
#     program ends only once the reader takes the output (docs/windows.md);
#     the break during a lock wait is tested;
#   - InterruptTest (a break in the middle of the walk, the run held up by
#     its output): under Wine the program's writes to the test's pipe do
#     not hold it up, and the walk of the test's board is over in a few
#     milliseconds, before the signal arrives;
#   - the special files of SpecialFileTest (a FIFO, a device, links to
#     them): POSIX only;
#   - FaultsTest.KillAtRandomPoints: passes under Wine, but takes some 75 s.
set -euo pipefail
posix=$(cd "$1" && pwd)
windows=$(cd "$2" && pwd)
export ALIASIDX_UNDER_TEST="wine $windows/app/aliasidx.exe"
export ALIASIDX_WIN_LOCK_HOLDER="wine $windows/tests/platform/windows/windows_lock_holder.exe"

# The names of the tests that failed, from a Google Test log.
failed_tests() {
  { grep -E '^\[  FAILED  \] [A-Za-z_]' "$1" || true; } | sed -E 's/^\[  FAILED  \] ([^ ,]+).*/\1/' | sort -u | paste -sd: -
}

# What a Google Test log says of its failures.
details() {
  { grep -E '^\[  FAILED  \]|Failure|printed nothing' -A8 "$1" || true; } | cut -c1-1000
}

# A test that fails is run once more, alone: Wine itself now and then
# fails to start a program (on a loaded machine, nothing printed at all).
# A second failure fails the job; a pass is reported with the first
# failure's details, so a fault of the program that comes and goes is
# still seen in the log.
run() {
  local program=$1 filter=$2
  local log again failed start=$SECONDS
  log=$(mktemp)
  if "$posix/tests/$program" --gtest_filter="$filter" >"$log" 2>&1; then
    echo "passed under Wine: $program: $(grep -E '^\[  PASSED  \]' "$log") ($((SECONDS - start)) s)"
    rm -f "$log"
    return 0
  fi
  failed=$(failed_tests "$log")
  again=$(mktemp)
  if [ -n "$failed" ] && "$posix/tests/$program" --gtest_filter="$failed" >"$again" 2>&1; then
    echo "passed under Wine on a second try: $program: $failed ($((SECONDS - start)) s); the first try:"
    details "$log"
    rm -f "$log" "$again"
    return 0
  fi
  echo "FAILED: $program"
  details "$log"
  if [ -n "$failed" ]; then
    echo "and again, alone:"
    details "$again"
  else
    # No test failed by name: the test program itself ended early.
    tail -n 20 "$log" | cut -c1-1000
  fi
  rm -f "$log" "$again"
  return 1
}

jobs=(
  "app/alias_run_test|-AliasRunTest.RefusedBatchReadEndsTheRun:AliasRunTest.RefusedPurgeWriteEndsTheRun:AliasRunTest.AStopLateInTheWriteOfTheIndexPutsTheSmallerOldIndexBackWhole:AliasRunTest.AStopInTheWriteWithNoCopyKeptPutsNothingBack"
  "app/safety_test|-*NotWritableForThisUser*:NewIndex.*:Specials/SpecialFileTest.*"
  "app/contract_test|-Locks/RecordLockTest.*:*SIGTERM:*FileSizeLimit:Break/BreakOnStalledOutputTest.*:BreakOnStalledOutput.*"
  "app/options_test|-Terminals/ProgressTest.*"
  "bbsconfig/config_gate_test|-*MappedDrive*:*SIGTERM"
  "tools/check_test|*"
  "tools/board_check_test|-BoardCheckTest.DataPathFromTheBoardDirectory:BoardCheckTest.SearchOfTheProgram"
  "reliability/faults_test|-FaultsTest.FileSizeLimitEndsWithWriteError:FaultsTest.FullDiskEndsWithWriteError:FaultsTest.KillAtRandomPoints:Signals/InterruptTest.*"
  "app/mixed_hosts_test|*"
)
pids=()
logs=()
for job in "${jobs[@]}"; do
  log=$(mktemp)
  run "${job%%|*}" "${job#*|}" >"$log" 2>&1 &
  pids+=($!)
  logs+=("$log")
done
status=0
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || status=1
  cat "${logs[$i]}"
  rm -f "${logs[$i]}"
done
exit $status
