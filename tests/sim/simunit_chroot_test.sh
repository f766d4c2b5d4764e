#!/usr/bin/env bash
# A unit started inside a chroot (as package builders run test suites) runs its commands in
# that chroot: they see the unit's own /tmp, not the host's.
# usage: simunit_chroot_test.sh SIMUNIT WORK_DIR
set -euo pipefail
simunit=$1
work=$(realpath -m "$2")
rm -rf "$work"
mkdir -p "$work/unit/tmp" "$work/root"
echo in-unit > "$work/unit/tmp/probe"

# A private mount namespace (and user namespace without root) holds the chroot: the whole
# file system bound at work/root, so that every path reads the same inside.
flags=(--mount --propagation private)
[ "$(id -u)" -eq 0 ] || flags+=(--user --map-root-user)
out=$(unshare "${flags[@]}" bash -c '
  mount --rbind / "$1/root"
  exec chroot "$1/root" "$2" run --dir "$1/unit" -- cat /tmp/probe
' chroot-test "$work" "$simunit" 2>&1) || true
rm -rf "$work"
[ "$out" = in-unit ] || { echo "expected the unit's /tmp/probe, got: $out"; exit 1; }
