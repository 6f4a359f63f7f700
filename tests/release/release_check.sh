#!/usr/bin/env bash
# release_check.sh MODE BUILD SOURCE MKBOARD CMAKE [PACKAGE_DIR]
#   install  cmake --install into a staging DESTDIR and prefix: exactly the
#            three programs, their manual pages and the nightly job's
#            systemd units, each as in the source (the service naming the
#            installed aliasidx-nightly), and the installed programs run
#            on a sample board
#   units    cmake --install into a prefix, and systemd-analyze verify on
#            the installed units (skipped, exit 77, without systemd-analyze)
#   package  the Debian package that `make package` left in PACKAGE_DIR:
#            its name, version and dependencies, exactly its files with
#            the right contents, hardened programs, units installed and
#            not enabled, the packaged programs run on a board, and the
#            packaged aliasidx-nightly run with them (nightly_check.sh)
#   groff    groff -ww -man -z on the manual pages: no warning
#   mandoc   mandoc -T lint on the manual pages: no message
set -euo pipefail
mode=$1 build=$2 source=$3 mkboard=$4 cmake=$5 package_dir=${6:-}
pages=(aliasidx.1 aliasidx-check.1 aliasidx-nightly.1)
units=(aliasidx@.service aliasidx@.timer)

work=$(mktemp -d "${TMPDIR:-/tmp}/aliasidx-release.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The files below a prefix, as they must be installed.
expected_files() {
  printf '%s\n' "$1/bin/aliasidx" "$1/bin/aliasidx-check" "$1/bin/aliasidx-nightly" \
    "$1/lib/systemd/system/aliasidx@.service" "$1/lib/systemd/system/aliasidx@.timer" \
    "$1/share/man/man1/aliasidx-check.1" "$1/share/man/man1/aliasidx.1" \
    "$1/share/man/man1/aliasidx-nightly.1" | sort
}

# The nightly job as installed below ROOT with the programs in BINDIR (as
# the service names them): the script and the units as in the source.
nightly_installed() {  # root bindir
  local program=$1$2/aliasidx-nightly unitdir=$1${2%/bin}/lib/systemd/system
  [ -x "$program" ] || fail "${program#"$1"} is not executable"
  cmp -s "$program" "$source/nightly/aliasidx-nightly" || fail "${program#"$1"} is not nightly/aliasidx-nightly"
  sed "s|@ALIASIDX_NIGHTLY@|$2/aliasidx-nightly|" "$source/nightly/aliasidx@.service.in" \
    | cmp -s - "$unitdir/aliasidx@.service" || { cat "$unitdir/aliasidx@.service" >&2; fail "aliasidx@.service"; }
  grep -qx "ExecStart=$2/aliasidx-nightly %f -" "$unitdir/aliasidx@.service" || fail "the service's ExecStart"
  cmp -s "$unitdir/aliasidx@.timer" "$source/nightly/aliasidx@.timer" || fail "aliasidx@.timer is not nightly/aliasidx@.timer"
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
  nightly_installed "$stage" "$prefix/bin"
  run_on_board "$stage$prefix/bin"
  ;;
units)
  command -v systemd-analyze >/dev/null 2>&1 \
    || { echo "systemd-analyze is not installed: the units were not verified"; exit 77; }
  # A prefix of its own, with no DESTDIR: the service's ExecStart names a
  # program that is there. Their template instances are verified as
  # aliasidx@i.*; the manual pages they name are looked up where they
  # were installed.
  prefix=$work/prefix
  "$cmake" --install "$build" --prefix "$prefix" --component Unspecified >"$work/log" \
    || { cat "$work/log" >&2; fail "cmake --install"; }
  man=--man=yes
  command -v man >/dev/null 2>&1 || { echo "man is not installed: the units' Documentation= was not looked up"; man=--man=no; }
  out=$(MANPATH=$prefix/share/man systemd-analyze verify "$man" \
    "${units[@]/#/$prefix/lib/systemd/system/}" 2>&1) || fail "systemd-analyze verify: $out"
  [ -z "$out" ] || fail "systemd-analyze verify: $out"
  ;;
package)
  debs=()
  for deb in "$package_dir"/aliasidx_*.deb; do [ -f "$deb" ] && debs+=("$deb"); done
  [ ${#debs[@]} -eq 1 ] || fail "not exactly one aliasidx_*.deb in $package_dir (run make package)"
  deb=${debs[0]}
  [ "$(dpkg-deb -f "$deb" Package)" = aliasidx ] || fail "package name"
  # The upstream part of the version is the project's version; the Debian
  # revision follows it.
  project_version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
  version=$(dpkg-deb -f "$deb" Version)
  [ -n "$project_version" ] && [ "${version%-*}" = "$project_version" ] \
    || fail "package version $version, project version $project_version: update debian/changelog"
  [ "$version" = "$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version)" ] \
    || fail "package version $version is not the one in debian/changelog"
  [ -n "$(dpkg-deb -f "$deb" Description)" ] || fail "no description"
  [ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "no maintainer"
  # Nothing beyond the C and C++ run-time.
  dpkg-deb -f "$deb" Depends | tr ',|' '\n\n' | sed 's/(.*)//; s/ //g' | grep -v '^$' >"$work/depends" || true
  if grep -Ev '^(libc6|libstdc\+\+6|libgcc-s1)$' "$work/depends"; then fail "unexpected dependencies"; fi
  dpkg-deb -x "$deb" "$work/root"
  doc=$work/root/usr/share/doc/aliasidx
  # A shipped document: the source's file as it is, or compressed.
  shipped() {  # source-file packaged-path-without-.gz
    if [ -f "$2.gz" ]; then zcat "$2.gz" | cmp -s - "$1" || fail "${2#"$work/root"}.gz is not $1"
    elif [ -f "$2" ]; then cmp -s "$2" "$1" || fail "${2#"$work/root"} is not $1"
    else fail "${2#"$work/root"} is not in the package"; fi
  }
  # The manual pages must be compressed; documents may be.
  for page in "${pages[@]}"; do
    [ -f "$work/root/usr/share/man/man1/$page.gz" ] || fail "no compressed manual page $page.gz"
    shipped "$source/docs/$page" "$work/root/usr/share/man/man1/$page"
  done
  cmp -s "$doc/copyright" "$source/debian/copyright" || fail "copyright is not debian/copyright"
  [ -f "$doc/changelog.Debian.gz" ] || fail "no changelog.Debian.gz"
  shipped "$source/README.md" "$doc/README.md"
  cmp -s "$work/root/usr/share/lintian/overrides/aliasidx" "$source/debian/aliasidx.lintian-overrides" \
    || fail "the lintian overrides are not debian/aliasidx.lintian-overrides"
  {
    printf '%s\n' ./usr/bin/aliasidx ./usr/bin/aliasidx-check ./usr/bin/aliasidx-nightly \
      ./usr/share/doc/aliasidx/copyright ./usr/share/doc/aliasidx/changelog.Debian.gz \
      ./usr/share/lintian/overrides/aliasidx
    for unit in "${units[@]}"; do echo "./usr/lib/systemd/system/$unit"; done
    for page in "${pages[@]}"; do echo "./usr/share/man/man1/$page.gz"; done
    echo ./usr/share/doc/aliasidx/README.md$([ -f "$doc/README.md.gz" ] && echo .gz)
    for example in "$source"/docs/examples/*; do
      [ -f "$example" ] || continue
      name=$(basename "$example")
      shipped "$example" "$doc/examples/$name"
      echo ./usr/share/doc/aliasidx/examples/$name$([ -f "$doc/examples/$name.gz" ] && echo .gz)
    done
  } | sort >"$work/expected"
  same_list "package files" "$(cat "$work/expected")" \
    "$(dpkg-deb -c "$deb" | grep -v '^d' | awk '{print $6}' | sort)"
  # Debian's hardening: position-independent, bound at once, with the
  # stack protector and the fortified functions.
  # (Each readelf is read whole first: grep -q would end the pipe early.)
  for program in aliasidx aliasidx-check; do
    elf=$work/root/usr/bin/$program
    header=$(readelf -h "$elf") dynamic=$(readelf -d "$elf") segments=$(readelf -lW "$elf")
    symbols=$(readelf --dyn-syms -W "$elf")
    grep -Eq 'Type: *DYN' <<<"$header" || fail "$program is not position-independent"
    grep -Eq 'FLAGS.*\bNOW\b' <<<"$dynamic" || fail "$program is not bound at once (bindnow)"
    grep -q GNU_RELRO <<<"$segments" || fail "$program has no RELRO"
    grep -q '__stack_chk_fail' <<<"$symbols" || fail "$program has no stack protector"
    fortified=$(grep -E '__[a-z0-9_]+_chk\b' <<<"$symbols" | grep -v '__stack_chk_fail' || true)
    [ -n "$fortified" ] || fail "$program calls no fortified function"
  done
  nightly_installed "$work/root" /usr/bin
  # Installed, not enabled nor started: no maintainer script enables or
  # starts a unit of the package (a template has no instance to start).
  dpkg-deb -e "$deb" "$work/control"
  for script in "$work/control"/{preinst,postinst,prerm,postrm}; do
    [ -f "$script" ] || continue
    if grep -En 'deb-systemd-helper +(--quiet +)?enable|deb-systemd-invoke +(start|restart)|systemctl.*(enable|start)' "$script"; then
      fail "${script##*/} enables or starts a unit"
    fi
  done
  run_on_board "$work/root/usr/bin"
  # The packaged aliasidx-nightly with the packaged programs.
  bash "$source/tests/release/nightly_check.sh" "$work/root/usr/bin/aliasidx-nightly" \
    "$work/root/usr/bin/aliasidx" "$work/root/usr/bin/aliasidx-check" "$mkboard" \
    || fail "the packaged aliasidx-nightly"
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
