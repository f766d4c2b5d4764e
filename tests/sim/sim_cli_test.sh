#!/usr/bin/env bash
# The tools of sim/ keep one command-line convention: --help succeeds and shows the
# defaults, an unknown option is a usage error (status 2), a failure of the work status 1
# with the message "tool: text" (and the system's words when a call failed).
# usage: sim_cli_test.sh BIN_DIR SIM_UNIT_DIR
set -uo pipefail
bin=$1
unit_dir=$2
failed=0
expect() { # STATUS WHAT CMD...
  local want=$1 what=$2; shift 2
  "$@" >/dev/null 2>&1
  local got=$?
  [ "$got" -eq "$want" ] || { echo "FAIL: $what: status $got, expected $want: $*"; failed=1; }
}
# Every tool: the built ones, and the scripts of the simulated unit. The RTSP server
# stand-ins exist only where the host's RTSP library was found (the native build).
tools=("$bin"/{unitctl,pcmsend,tsinspect,pcmcompare,panelboard,intercomwav,boardsim,clockshim}
       "$unit_dir"/{simunit,respawn,demo,demo-intercom})
for t in streamhost streamhostM; do [ -x "$bin/$t" ] && tools+=("$bin/$t"); done
for path in "${tools[@]}"; do
  tool=${path##*/}
  expect 0 "$tool --help" "$path" --help
  "$path" --help 2>&1 | grep -q '^usage: ' || { echo "FAIL: $tool --help shows no usage"; failed=1; }
  expect 2 "$tool with an unknown option" "$path" --no-such-option x y
done
"$bin/pcmsend" --help | grep -q 'default 127.0.0.1:18005' || { echo "FAIL: pcmsend shows no default endpoint"; failed=1; }
expect 2 "pcmsend bad port" "$bin/pcmsend" --to 127.0.0.1:70000
expect 2 "tsinspect bad port" "$bin/tsinspect" --udp 127.0.0.1:0x10000
expect 2 "unitctl unknown command" "$bin/unitctl" no-such-command
expect 1 "pcmcompare unreadable file" "$bin/pcmcompare" /nonexistent/sent /nonexistent/received 192000
expect 1 "pcmsend unreadable file" "$bin/pcmsend" --file /nonexistent/tone.wav --count 1
# A failed call: status 1 and one line naming the tool, what failed and why.
while read -r tool args; do
  # shellcheck disable=SC2086
  msg=$("$bin/$tool" $args 2>&1 >/dev/null)
  status=$?
  [ "$status" -eq 1 ] || { echo "FAIL: $tool $args: status $status, expected 1"; failed=1; }
  [[ $msg =~ ^$tool:\ .*/nonexistent/.*:\ No\ such\ file\ or\ directory$ ]] \
    || { echo "FAIL: $tool $args: message '$msg'"; failed=1; }
done <<'CASES'
tsinspect /nonexistent/stream.ts
intercomwav /nonexistent/played /nonexistent/out.wav
panelboard --trace /nonexistent/dir/trace
CASES
# The preload runners: usage errors before anything runs.
for tool in boardsim clockshim; do
  expect 2 "$tool without a program" "$bin/$tool"
done
expect 2 "boardsim --fail without a path" "$bin/boardsim" --fail 3 -- true
expect 2 "boardsim --index-jumps not a number" "$bin/boardsim" --index-jumps soon -- true
expect 2 "clockshim --offset not seconds" "$bin/clockshim" --offset 1h -- true
"$bin/clockshim" --help | grep -q 'default /tmp/clockshim.offset' || { echo "FAIL: clockshim shows no default file"; failed=1; }
exit $failed
