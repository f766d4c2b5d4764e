#!/usr/bin/env bash
# Installs a build into a scratch DESTDIR as `make install DESTDIR=...` does and checks that it
# holds the unit's programs and their service files and documents, and nothing else; the
# bring-up component, installed on its own, holds the stand-ins and none of the unit's programs.
# usage: install_check.sh BUILD_DIR WORK_DIR BIN_DIR "PROGRAMS" "STANDINS" "FILES"
#   BIN_DIR the installed programs' folder below DESTDIR (prefix and bindir of the build)
#   FILES   the other files of the default install, below DESTDIR
set -euo pipefail
build=$1
work=$2
bin_dir=${3#/}
read -r -a programs <<<"$4"
read -r -a standins <<<"$5"
read -r -a files <<<"$6"

fail() { echo "FAIL: $*" >&2; exit 1; }

# Regular files and links below DIR, relative to it, one a line, sorted.
installed() { (cd "$1" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort); }

rm -rf "$work"
mkdir -p "$work"

DESTDIR="$work/unit" cmake --install "$build" >/dev/null
expected=$( (for p in "${programs[@]}"; do echo "$bin_dir/$p"; done; for f in "${files[@]}"; do echo "${f#/}"; done) \
  | LC_ALL=C sort)
got=$(installed "$work/unit")
if [ "$got" != "$expected" ]; then
  diff <(echo "$expected") <(echo "$got") || true
  fail "the default install holds other files than the programs (${programs[*]}) and theirs: < expected, > installed"
fi
for p in "${programs[@]}"; do
  [ -x "$work/unit/$bin_dir/$p" ] || fail "$bin_dir/$p is not executable"
  cmp -s "$work/unit/$bin_dir/$p" "$build/bin/$p" || fail "$bin_dir/$p differs from the built $p"
done

DESTDIR="$work/bringup" cmake --install "$build" --component bringup >/dev/null
got=$(installed "$work/bringup")
for s in "${standins[@]}"; do
  grep -qx "$bin_dir/$s" <<<"$got" || fail "the bringup component lacks $s"
done
for p in "${programs[@]}"; do
  ! grep -qx "$bin_dir/$p" <<<"$got" || fail "the bringup component holds the unit's program $p"
done
stray=$(grep -vx "$bin_dir/[^/]*" <<<"$got" || true)
[ -z "$stray" ] || fail "the bringup component installs outside $bin_dir: $stray"
# No test program, by the names of the build's test folder.
for t in "$build"/tests/*; do
  [ -f "$t" ] && [ -x "$t" ] || continue
  ! grep -qx "$bin_dir/$(basename "$t")" <<<"$got" || fail "the bringup component holds the test $(basename "$t")"
done

echo "installed: $(installed "$work/unit" | tr '\n' ' ')"
echo "bringup: $(installed "$work/bringup" | tr '\n' ' ')"
rm -rf "$work"
