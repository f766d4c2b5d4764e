#!/usr/bin/env bash
# Builds one fuzz harness with clang (libFuzzer, AddressSanitizer and UBSan) and runs it,
# then prints its executions and findings.
# usage: run_fuzz.sh SOURCE_DIR WORK_DIR SECONDS [HARNESS [RUNS]]
#   HARNESS  ts2es (default), convert, send_cmd, para_env, decode_packet
#   RUNS     stop after this many executions instead of after SECONDS
set -euo pipefail
src=$1
work=$2
seconds=$3
harness=${4:-ts2es}
runs=${5:-}

# Line tables are all a finding's stack trace needs, and compile in less time than -g.
flags=(-std=c++20 -gline-tables-only -O1 -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64 -I"$src/runtime" -I"$src/runtime/base" -I"$src/board")
libs=()
options=()
in_unit=0
case $harness in
ts2es)
    flags+=(-I"$src/aucast/ts" -I"$src/aucast/ts/parser" $(pkg-config --cflags libavutil))
    sources=("$src/aucast/ts/parser/"*.cpp "$src/aucast/ts/psi.cpp" "$src/aucast/ts/packetizer.cpp"
             "$src/runtime/dbg.cpp")
    libs=($(pkg-config --libs libavutil))
    options=(-max_len=12288) ;;
convert)
    # The format's records lie in core or, in newer trees, in config.
    flags+=(-I"$src/aucast/core" -I"$src/aucast/config")
    sources=("$src/aucast/core/intake.cpp" "$src/runtime/dbg.cpp")
    options=(-max_len=8200) ;;
send_cmd)
    flags+=(-I"$src/panelutil")
    sources=("$src/panelutil/common.cpp")
    options=(-max_len=4096) ;;
para_env|decode_packet)
    # The daemon's status names its version: the header the build generates, made here too.
    mkdir -p "$work/generated"
    cmake -DSOURCE_DIR="$src" -DOUT="$work/generated/unit_version.h" -P "$src/cmake/version_header.cmake"
    flags+=(-I"$src/duplexa" -I"$src/duplexa/platform" -I"$work/generated" -pthread)
    # The daemon's units without its main, the platform units below them, and the
    # runtime library it links.
    sources=()
    for f in "$src"/duplexa/*.cpp "$src"/duplexa/platform/*.cpp "$src"/runtime/*.cpp; do
      [ "$(basename "$f")" = main.cpp ] || sources+=("$f")
    done
    options=(-max_len=4096)
    # The environment store's dump lives in the unit's /tmp.
    [ "$harness" = para_env ] && in_unit=1 ;;
*)
    echo "run_fuzz.sh: unknown harness $harness" >&2
    exit 2 ;;
esac

dir=$work/$harness
rm -rf "$dir/findings"
mkdir -p "$dir/corpus" "$dir/findings"
clang++ "${flags[@]}" -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    "$src/tests/fuzz/${harness}_fuzz.cpp" "${sources[@]}" "${libs[@]}" -o "$dir/${harness}_fuzz"

# Starting inputs: the parser's from the service's own stream, the others a few by hand.
case $harness in
ts2es)
    clang++ "${flags[@]}" "$src/tests/fuzz/make_seeds.cpp" "${sources[@]}" "${libs[@]}" -o "$dir/make_seeds"
    "$dir/make_seeds" "$dir/corpus" ;;
convert)
    head -c 200 /dev/zero | tr '\0' '\1' >"$dir/corpus/lpcm"
    { printf '\1\0\0\1\0'; head -c 131 /dev/urandom; } >"$dir/corpus/spdif_odd" ;;
send_cmd)
    printf '\x10\x01\x07\x12\x34\x10\x00\x02\x01\x03' >"$dir/corpus/versions"
    printf '\x03\x04\x02\xAA\x12\x03\x34\x03\x00\x04\x04\x01\x02\x03\x04' >"$dir/corpus/serial_pieces" ;;
para_env)
    printf '\x01OUT_DEST=10.0.0.2\r\nIN_SRC=10.0.0.1\nWAIT=on\n' >"$dir/corpus/para"
    printf '\x22ethaddr=00:11:22:33:44:55\nserial#=1234\nWAIT=off   \n' >"$dir/corpus/dump" ;;
decode_packet)
    printf '\x02\x00\x02\xC1\xD5\x55\x2A\xAA\x80\x00\xFF' >"$dir/corpus/packet" ;;
esac

limit=(-max_total_time="$seconds")
[ -n "$runs" ] && limit=(-runs="$runs")
# stdout is closed: the units print a line for every broken input.
cmd=("$dir/${harness}_fuzz" "${limit[@]}" -close_fd_mask=1 "${options[@]}" -rss_limit_mb=2048
     -print_final_stats=1 -artifact_prefix="$dir/findings/" "$dir/corpus")
if [ "$in_unit" = 1 ]; then
    # A file system in memory for the unit's /tmp, as the disk's would bound the rate; not
    # when the work directory lies below /tmp, which it would hide.
    mount_tmp='mount -t tmpfs unit-tmp /tmp && '
    case $(realpath "$dir") in /tmp/*) mount_tmp= ;; esac
    cmd=("$src/sim/unit/simunit" run --dir "$dir/unit" --keep "$dir" --
         sh -c "${mount_tmp}exec \"\$@\"" sh "${cmd[@]}")
fi
cd "$dir/findings"
status=0
"${cmd[@]}" 2>"$dir/log" || status=$?
executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
findings=$(find "$dir/findings" -type f | wc -l)
if [ "$status" != 0 ] || [ "$findings" != 0 ]; then
    tail -60 "$dir/log"
    ls -1 "$dir/findings"
fi
echo "fuzz $harness: ${executions:-0} executions, $findings findings (status $status)"
[ "$status" = 0 ] && [ "$findings" = 0 ]
