#!/usr/bin/env bash
# A USB flash recorded with tambrix-flash --record against the simulator on
# an emulated hidraw node, its timing varied as a real device's is, replays with tambrix-sim --replay --usb: the
# recorded device goes off the bus and comes back with the ids its host
# found it by (the bootloader's after the boot entry, the application's
# after its restart), the same file flashes with the recorded result, and
# another one is refused at its first differing block.
# Usage: replay_usb.sh TAMBRIX-SIM TAMBRIX-FLASH DIR-WITH-THE-FILES [PRELOAD]
set -u
sim=$1 flash=$2 files=$3 preload=${4:-libumockdev-preload.so.0}
dir=$(mktemp -d); [ -n "${KEEP:-}" ] && echo "kept in $dir"
simpid=
trap '[ -n "$simpid" ] && kill "$simpid" 2>/dev/null; [ -n "${KEEP:-}" ] || rm -rf "$dir"' EXIT

# Starts the simulator on a node; NODE and TESTBED are what it names.
start_sim() {
  # Else the look below could count the last simulator's lines.
  rm -f "$dir/sim.out"
  LD_PRELOAD=$preload "$sim" --usb "$@" > "$dir/sim.out" 2> "$dir/sim.err" &
  simpid=$!
  # A loaded machine can take a while to start it: up to 30 s.
  for _ in $(seq 300); do
    [ "$(wc -l < "$dir/sim.out")" -ge 2 ] && break
    kill -0 "$simpid" 2>/dev/null || break
    sleep 0.1
  done
  NODE=$(sed -n 1p "$dir/sim.out") TESTBED=$(sed -n 2p "$dir/sim.out")
  case "$NODE" in
    /dev/hidraw*) ;;
    *) echo "SKIP: no umockdev testbed: $(tail -3 "$dir/sim.err")"; exit 77 ;;
  esac
}

run_flash() { # file, more options...
  local file=$1; shift
  UMOCKDEV_DIR=$TESTBED LD_PRELOAD=$preload "$flash" flash "$file" --usb --port "$NODE" "$@" > "$dir/flash.out" 2>&1
  FLASHRC=$?
}

. "$(dirname "$0")/replay_steps.sh"

record_flash "$dir/usb.jsonl" --cbl 4 --timing newap2-delay=20 --timing erase=50 --timing restart=2500
grep -q '"ev":"search"' "$dir/usb.jsonl" || fail "the recording has no USB search"
# In real time, as recorded: every re-enumeration served on the node.
expect_replayed "$dir/usb.jsonl"
grep -q "back on the bus, as recorded" "$dir/sim.err" || fail "the replayed device never re-enumerated"
expect_refused "$dir/usb.jsonl"
echo "replay_usb: all passed"
