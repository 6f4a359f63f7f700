#!/usr/bin/env bash
# release_check.sh MODE BUILD SOURCE MKBOARD SANITIZE CMAKE CPACK
#   install  cmake --install into a staging DESTDIR and prefix: exactly the
#            two programs and their manual pages, and the installed
#            programs run on a sample board
#   package  cpack -G DEB: the package's name, version and dependencies,
#            the same files, and the packaged programs run on a board
#   groff    groff -ww -man -z on both manual pages: no warning
#   mandoc   mandoc -T lint on both manual pages: no message
set -euo pipefail
mode=$1 build=$2 source=$3 mkboard=$4 sanitize=$5 cmake=$6 cpack=$7
pages=(aliasidx.1 aliasidx-check.1)

work=$(mktemp -d "${TMPDIR:-/tmp}/aliasidx-release.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The files below a prefix, as they must be installed.
expected_files() {
  printf '%s\n' "$1/bin/aliasidx" "$1/bin/aliasidx-check" \
    "$1/share/man/man1/aliasidx-check.1" "$1/share/man/man1/aliasidx.1" | sort
}

same_list() {  # what expected actual
  if [ "$2" != "$3" ]; then
    printf 'expected:\n%s\nfound:\n%s\n' "$2" "$3" >&2
    fail "$1 differ"
  fi
}

# The installed aliasidx on a fresh sample board: the gate's lines byte for
# byte, a summary, exit code 0; the installed aliasidx-check finds the
# ALIAS.SL2 it wrote sound.
run_on_board() {  # bindir
  local board=$work/board-$RANDOM
  "$mkboard" "$board" --sample >/dev/null || fail "mkboard could not write $board"
  local status=0
  (cd "$board" && "$1/aliasidx") >"$work/out" || status=$?
  [ "$status" -eq 0 ] || fail "$1/aliasidx ended with exit code $status"
  printf '%s\r\n' \
    "ALIASIDX v1.0 - Alias index builder for multinode boards, by the aliasidx team" \
    "Copyright (c) 2026 the aliasidx developers. Free software, no warranty." \
    "" \
    "This program reads all aliases from the USER.SL2 file and creates a new" \
    "ALIAS.SL2 file from them. It is only useful for Searchlight 3.5A+." \
    "" \
    "Use -P to purge duplicate aliases from the user file" \
    "" >"$work/gate"
  head -c "$(wc -c <"$work/gate")" "$work/out" | cmp -s - "$work/gate" \
    || { cat -A "$work/out" >&2; fail "the gate's lines differ"; }
  grep -q $'^[0-9]* users processed\r$' "$work/out" || fail "no summary"
  grep -q $'^[1-9][0-9]* aliases found\r$' "$work/out" || fail "no alias entered"
  "$1/aliasidx-check" "$board/ALIAS.SL2" >"$work/check" || { cat "$work/check" >&2; fail "aliasidx-check"; }
  grep -q ': sound, ' "$work/check" || fail "aliasidx-check gave no verdict"
}

case $mode in
install)
  stage=$work/stage prefix=/opt/aliasidx-test
  # A component install leaves CMake's install_manifest.txt of the build
  # tree alone.
  DESTDIR=$stage "$cmake" --install "$build" --prefix "$prefix" --component Unspecified >"$work/log" \
    || { cat "$work/log" >&2; fail "cmake --install"; }
  same_list "installed files" "$(expected_files "$stage$prefix")" "$(find "$stage" -type f -o -type l | sort)"
  for page in "${pages[@]}"; do
    cmp -s "$source/docs/$page" "$stage$prefix/share/man/man1/$page" || fail "$page differs from docs/$page"
  done
  run_on_board "$stage$prefix/bin"
  ;;
package)
  "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/log" 2>&1 \
    || { cat "$work/log" >&2; fail "cpack"; }
  debs=("$work"/pkg/aliasidx_1.0.0_*.deb)
  [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "no aliasidx_1.0.0_*.deb"
  deb=${debs[0]}
  [ "$(dpkg-deb -f "$deb" Package)" = aliasidx ] || fail "package name"
  [ "$(dpkg-deb -f "$deb" Version)" = 1.0.0 ] || fail "package version"
  [ -n "$(dpkg-deb -f "$deb" Description)" ] || fail "no description"
  [ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "no maintainer"
  # Nothing beyond the C and C++ run-time (and, in a sanitizer build, the
  # sanitizers' run-time).
  allowed='^(libc6|libstdc\+\+6|libgcc-s1)$'
  [ "$sanitize" = ON ] && allowed='^(libc6|libstdc\+\+6|libgcc-s1|libasan[0-9]*|libubsan[0-9]*)$'
  dpkg-deb -f "$deb" Depends | tr ',|' '\n\n' | sed 's/(.*)//; s/ //g' | grep -v '^$' >"$work/depends" || true
  if grep -Ev "$allowed" "$work/depends"; then fail "unexpected dependencies"; fi
  same_list "package files" "$(expected_files ./usr)" \
    "$(dpkg-deb -c "$deb" | grep -v '^d' | awk '{print $6}' | sort)"
  dpkg-deb -x "$deb" "$work/root"
  run_on_board "$work/root/usr/bin"
  ;;
groff)
  for page in "${pages[@]}"; do
    out=$(groff -ww -man -z "$source/docs/$page" 2>&1) || fail "groff on $page: $out"
    [ -z "$out" ] || fail "groff on $page: $out"
  done
  ;;
mandoc)
  for page in "${pages[@]}"; do
    out=$(mandoc -T lint "$source/docs/$page" 2>&1) || fail "mandoc on $page: $out"
    [ -z "$out" ] || fail "mandoc on $page: $out"
  done
  ;;
*) fail "unknown mode $mode" ;;
esac
echo "release $mode: ok"
