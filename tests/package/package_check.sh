#!/usr/bin/env bash
# Makes the unit's packages from a cross build and checks them: the .tar.gz and the Debian
# package hold exactly the programs in usr/bin, each a stripped 32-bit big-endian PowerPC
# executable, and the Debian package names the architecture and a package for every shared
# library the programs need.
# usage: package_check.sh BUILD_DIR WORK_DIR ARCH OBJDUMP "PROGRAMS"
set -euo pipefail
build=$1
work=$2
arch=$3
objdump=$4
read -r -a programs <<<"$5"

fail() { echo "FAIL: $*" >&2; exit 1; }

# The Debian package that holds each library the unit's programs may need.
declare -A package_of=(
  [libc.so.6]=libc6 [libm.so.6]=libc6 [libpthread.so.0]=libc6 [libdl.so.2]=libc6
  [librt.so.1]=libc6 [libstdc++.so.6]=libstdc++6 [libgcc_s.so.1]=libgcc-s1
)

rm -rf "$work"
mkdir -p "$work"
cpack --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 \
  || { cat "$work/cpack.log"; fail "cpack failed"; }
shopt -s nullglob
debs=("$work"/*.deb)
tars=("$work"/*.tar.gz)
[ ${#debs[@]} -eq 1 ] && [ ${#tars[@]} -eq 1 ] || fail "expected one .deb and one .tar.gz in $work"
deb=${debs[0]}
tgz=${tars[0]}

expected=$(for p in "${programs[@]}"; do echo "usr/bin/$p"; done | LC_ALL=C sort)
# Everything but folders, without the leading ./ that dpkg-deb shows.
tar_files=$(tar -tvzf "$tgz" | awk '$1 !~ /^d/ {print $NF}' | sed 's|^\./||' | LC_ALL=C sort)
deb_files=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $NF}' | sed 's|^\./||' | LC_ALL=C sort)
[ "$tar_files" = "$expected" ] || fail ".tar.gz holds [$tar_files], expected [$expected]"
[ "$deb_files" = "$expected" ] || fail ".deb holds [$deb_files], expected [$expected]"
# Only regular files beside the folders.
! tar -tvzf "$tgz" | grep -qv '^[-d]' || fail ".tar.gz holds something but files and folders"
! dpkg-deb --contents "$deb" | grep -qv '^[-d]' || fail ".deb holds something but files and folders"

mkdir "$work/from-tar" "$work/from-deb"
tar -xzf "$tgz" -C "$work/from-tar"
dpkg-deb -x "$deb" "$work/from-deb"
needed=""
for p in "${programs[@]}"; do
  f="$work/from-deb/usr/bin/$p"
  cmp -s "$f" "$work/from-tar/usr/bin/$p" || fail "$p differs between the .deb and the .tar.gz"
  [ -x "$f" ] || fail "$p is not executable"
  kind=$(file -b "$f")
  echo "$p: $kind"
  [[ $kind == "ELF 32-bit MSB "*executable* ]] || fail "$p is no 32-bit big-endian executable"
  [[ $kind == *PowerPC* ]] || fail "$p is not built for PowerPC"
  [[ $kind == *", stripped"* ]] || fail "$p is not stripped"
  needed+=" $("$objdump" -p "$f" | awk '$1 == "NEEDED" {print $2}' | tr '\n' ' ')"
done

info=$(dpkg-deb --info "$deb")
echo "$info"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "architecture is not $arch"
[[ $(dpkg-deb -f "$deb" Version) =~ ^[0-9][A-Za-z0-9.+~]*$ ]] || fail "version does not start with a digit"
depends=$(dpkg-deb -f "$deb" Depends)
# Package names alone, one a line.
depend_names=$(tr ',' '\n' <<<"$depends" | sed 's/(.*)//; s/[[:space:]]//g' | sed '/^$/d' | sort -u)
wanted=""
for lib in $(tr ' ' '\n' <<<"$needed" | sort -u); do
  pkg=${package_of[$lib]:-}
  [ -n "$pkg" ] || fail "no Debian package known for $lib, which the programs need: add it to package_of"
  wanted+="$pkg"$'\n'
done
wanted=$(sed '/^$/d' <<<"$wanted" | sort -u)
[ "$depend_names" = "$wanted" ] \
  || fail "Depends names [$(echo $depend_names)], the programs need libraries of [$(echo $wanted)]"
grep -q 'libc6 (>= ' <<<"$depends" || fail "Depends has no minimum version of libc6"
rm -rf "$work"
