#!/usr/bin/env bash
# The programs as they ship: a build without sanitizers or tests, installed
# into a temporary DESTDIR with cmake --install; and the programs of a build
# tree, as the tests run them.
#   install_check.sh build|layout SOURCE WORKDIR
#   install_check.sh buildtree PROGRAM...
set -euo pipefail
mode=$1 src=${2:-} work=${3:-}
build=$work/build
prefix=/usr/local/korvane

fail() { echo "FAIL: $*" >&2; exit 1; }

case $mode in
buildtree)
  # An empty entry in a search path makes the loader look in the current
  # directory.
  shift
  for program in "$@"; do
    runpath=$(readelf -d "$program" | sed -n 's/.*(RUNPATH).*Library runpath: \[\(.*\)\]/\1/p')
    case ":$runpath:" in
    *::*) fail "$program: an empty RUNPATH entry in [$runpath]" ;;
    esac
  done
  ;;
build)
  rm -rf "$work"
  cmake -S "$src" -B "$build" -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j"$(nproc)" >/dev/null
  ;;
layout)
  dest=$work/dest
  rm -rf "$dest"
  DESTDIR=$dest cmake --install "$build" >/dev/null
  want="$prefix/bin/strhash
$prefix/bin/updfetch
$prefix/share/man/man1/strhash.1
$prefix/share/man/man1/updfetch.1"
  got=$(cd "$dest" && find . -type f | sed 's|^\.||' | sort)
  [ "$got" = "$want" ] || fail "installed files differ:"$'\n'"$got"
  for program in updfetch strhash; do
    dyn=$(readelf -d "$dest$prefix/bin/$program")
    grep -q "(RUNPATH).*Library runpath: \[$prefix/lib\]" <<<"$dyn" || fail "$program: no RUNPATH $prefix/lib"$'\n'"$dyn"
    if grep -q "(RPATH)" <<<"$dyn"; then fail "$program: has an RPATH"; fi
  done
  grep -q 'NEEDED.*libcurl\.so' <<<"$(readelf -d "$dest$prefix/bin/updfetch")" || fail "updfetch: not linked to libcurl"
  grep -q 'NEEDED.*libcrypto\.so' <<<"$(readelf -d "$dest$prefix/bin/strhash")" || fail "strhash: not linked to libcrypto"
  # The installed programs run.
  [ "$("$dest$prefix/bin/strhash" abc)" = 900150983cd24fb0d6963f7d28e17f72 ] || fail "strhash abc"
  status=0
  "$dest$prefix/bin/updfetch" 2>/dev/null || status=$?
  [ "$status" = 1 ] || fail "updfetch without options ended with $status"
  ;;
*)
  fail "unknown mode $mode"
  ;;
esac
