#!/usr/bin/env bash
# A unit laid by simunit_mounts is the unit the shell steps lay: the same devices and links
# in /dev, the same mount points, /tmp open to all, the unit's /dev stand-ins and the kept
# folders below /tmp visible.
# usage: simunit_mounts_test.sh SIMUNIT SIMUNIT_MOUNTS WORK_DIR
set -euo pipefail
simunit=$1
mounts=$2
work=$(realpath -m "$3")
rm -rf "$work"
mkdir -p "$work/kept" "$work/a/dev" "$work/b/dev"
echo kept > "$work/kept/probe"
probe='cd /dev && for f in *; do printf "%s %s\n" "$f" "$(stat -c %F "$f")"; done;
  awk "{print \$5}" /proc/self/mountinfo | sort; stat -c "%a" /tmp; cat "$1/probe" /dev/standin'
for side in a b; do
  echo "$side stand-in" > "$work/$side/dev/standin"
  if [ $side = a ]; then m=""; else m=$mounts; fi
  SIMUNIT_MOUNTS=$m "$simunit" run --dir "$work/$side" --keep "$work/kept" -- sh -c "$probe" sh "$work/kept" \
    > "$work/$side.out" 2>&1 || { cat "$work/$side.out"; exit 1; }
done
sed -i 's/^b stand-in$/a stand-in/' "$work/b.out"
if ! diff -u "$work/a.out" "$work/b.out"; then
  echo "simunit_mounts lays another unit than the shell steps"
  exit 1
fi
grep -qx 'kept' "$work/a.out" && grep -qx 'a stand-in' "$work/a.out" && grep -qx '1777' "$work/a.out" \
  || { echo "the probe saw too little:"; cat "$work/a.out"; exit 1; }
rm -rf "$work"
