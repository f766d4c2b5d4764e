#!/usr/bin/env bash
# Makes the unit's packages from a cross build and checks them: the .tar.gz and the Debian
# package hold exactly the programs in usr/bin, each a stripped 32-bit big-endian PowerPC
# executable, the daemons' service units (not enabled), their helper, the copyright and the
# changelog of the package's version; the debug symbols' package holds each program's symbols
# under its build id; the Debian package names the architecture and a package for every
# shared library the programs need, and lintian finds no error in it.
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
tars=("$work"/unit-audio-[0-9]*.tar.gz)
ddebs=("$work"/*.ddeb)
debug_tars=("$work"/unit-audio-dbgsym-*.tar.gz)
[ ${#debs[@]} -eq 1 ] && [ ${#tars[@]} -eq 1 ] && [ ${#ddebs[@]} -eq 1 ] && [ ${#debug_tars[@]} -eq 1 ] \
  || fail "expected one .deb, one .ddeb and two .tar.gz (programs, debug symbols) in $work: $(ls "$work")"
deb=${debs[0]}
tgz=${tars[0]}
ddeb=${ddebs[0]}

doc=usr/share/doc/unit-audio
expected=$( (for p in "${programs[@]}"; do echo "usr/bin/$p"; done
             echo usr/lib/systemd/system/aucast.service; echo usr/lib/systemd/system/duplexa.service
             echo usr/libexec/unit-audio/wait-for-segment; echo $doc/copyright; echo $doc/changelog.Debian.gz) \
           | LC_ALL=C sort)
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
mkdir "$work/from-ddeb" "$work/from-debug-tar"
dpkg-deb -x "$ddeb" "$work/from-ddeb"
tar -xzf "${debug_tars[0]}" -C "$work/from-debug-tar"
diff -r "$work/from-ddeb/usr" "$work/from-debug-tar/usr" >/dev/null \
  || fail "the debug symbols' .ddeb and .tar.gz hold different files"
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
  # Its symbols, by its build id, in the debug package.
  [[ $kind =~ BuildID\[sha1\]=([0-9a-f]{2})([0-9a-f]+) ]] || fail "$p has no build id"
  sym="$work/from-ddeb/usr/lib/debug/.build-id/${BASH_REMATCH[1]}/${BASH_REMATCH[2]}.debug"
  [ -f "$sym" ] || fail "no debug symbols for $p at ${sym#"$work/from-ddeb/"}"
  "$objdump" -h "$sym" | grep -q ' \.debug_info ' || fail "${sym#"$work/from-ddeb/"} has no debug information"
  needed+=" $("$objdump" -p "$f" | awk '$1 == "NEEDED" {print $2}' | tr '\n' ' ')"
done

info=$(dpkg-deb --info "$deb")
echo "$info"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "architecture is not $arch"
version=$(dpkg-deb -f "$deb" Version)
[[ $version =~ ^[0-9][A-Za-z0-9.+~]*-[0-9]+$ ]] || fail "version $version is not DIGIT...-REVISION"
[ "$(dpkg-deb -f "$ddeb" Package)" = "$(dpkg-deb -f "$deb" Package)-dbgsym" ] || fail "the debug package's name"
[ "$(dpkg-deb -f "$ddeb" Version)" = "$version" ] || fail "the debug package's version differs"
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

# The services: each starts its daemon after the wait for the segment and restarts it after a
# failure; nothing enables them (no links, no maintainer scripts).
for d in aucast duplexa; do
  unit="$work/from-deb/usr/lib/systemd/system/$d.service"
  for line in "ExecStartPre=/usr/libexec/unit-audio/wait-for-segment 60" "ExecStart=/usr/bin/$d" \
              "Restart=on-failure" "RestartSec=3" "WantedBy=multi-user.target"; do
    grep -qx "$line" "$unit" || fail "$d.service lacks the line $line"
  done
done
[ -x "$work/from-deb/usr/libexec/unit-audio/wait-for-segment" ] || fail "wait-for-segment is not executable"
scripts=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -E 'preinst|postinst|prerm|postrm' || true)
[ -z "$scripts" ] || fail "maintainer scripts in the package: $scripts"
# The changelog names the package's version.
head=$(gzip -dc "$work/from-deb/$doc/changelog.Debian.gz" | head -1)
[ "$head" = "unit-audio ($version) unstable; urgency=medium" ] || fail "changelog starts [$head]"
grep -q '^Files: \*$' "$work/from-deb/$doc/copyright" || fail "the copyright file is not machine-readable"

# lintian of Debian 12: no error.
lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 \
  || { cat "$work/lintian.log"; fail "lintian finds errors in $(basename "$deb")"; }
echo "lintian: $(grep -c . "$work/lintian.log" || true) lines, no error"
cat "$work/lintian.log"
rm -rf "$work"
