#!/usr/bin/env bash
# The services' wait for the control application's segment, on a simulated unit: without the
# segment it gives up after its limit with status 1 and says why; a segment that comes during
# the wait ends it with status 0, and one that is there ends it at once.
# usage: wait_for_segment_check.sh SIMUNIT WAIT_SCRIPT UNITCTL WORK_DIR
set -euo pipefail
simunit=$1
wait_script=$2
unitctl=$3
work=$4

rm -rf "$work"
mkdir -p "$work"
"$simunit" start "$work/unit" --keep "$(dirname "$wait_script")" --keep "$(dirname "$(realpath "$unitctl")")" \
  --keep "$(dirname "$unitctl")"
trap '"$simunit" stop "$work/unit" >/dev/null 2>&1 || true' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
in_unit() { "$simunit" exec "$work/unit" -- "$@"; }

if out=$(in_unit sh "$wait_script" 1 2>&1); then
  fail "status 0 without a segment: $out"
fi
[[ $out == *"no shared-memory segment with key 0x000003ed after 1 s"* ]] || fail "no reason given: $out"

(sleep 1; in_unit "$unitctl" create >/dev/null) &
in_unit sh "$wait_script" 10 || fail "did not see the segment that came during the wait"
wait
in_unit sh "$wait_script" 0 || fail "did not see the segment that was there"
echo "wait-for-segment: gives up without the segment, returns once it exists"
