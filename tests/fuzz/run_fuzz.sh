#!/usr/bin/env bash
# Builds the parser's fuzz harness with clang (AddressSanitizer and UBSan) and runs it.
# usage: run_fuzz.sh SOURCE_DIR WORK_DIR SECONDS
set -euo pipefail
src=$1
work=$2
seconds=$3

mkdir -p "$work/corpus" "$work/findings"
flags=(-std=c++20 -g -O1 -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64
       -I"$src/aucast/ts" -I"$src/runtime" $(pkg-config --cflags libavutil))
sources=("$src/aucast/ts/ts_parser.cpp" "$src/aucast/ts/psi.cpp" "$src/aucast/ts/packetizer.cpp"
         "$src/runtime/dbg.cpp")
libs=($(pkg-config --libs libavutil))

clang++ "${flags[@]}" -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    "$src/tests/fuzz/ts2es_fuzz.cpp" "${sources[@]}" "${libs[@]}" -o "$work/ts2es_fuzz"
clang++ "${flags[@]}" "$src/tests/fuzz/make_seeds.cpp" "${sources[@]}" "${libs[@]}" -o "$work/make_seeds"
"$work/make_seeds" "$work/corpus"

# stdout is closed: the parser prints a line for every broken packet.
cd "$work/findings"
"$work/ts2es_fuzz" -max_total_time="$seconds" -close_fd_mask=1 -max_len=12288 \
    -rss_limit_mb=2048 -print_final_stats=1 "$work/corpus"
