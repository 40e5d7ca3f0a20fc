# Sourced by the scripts that drive the native simulator's USB scanner from
# a Windows program under Wine: the simulator serves it as a hidraw device
# of a umockdev testbed, and Wine, started inside that testbed, finds it
# through its udev/hidraw bus.
# The caller sets prefix and wine before it sources this, and defines
# fail(). Each run has a directory of its own, work, removed at the exit with
# Wine and the simulator ended; start_sim_on_usb sets sim_pid, node and
# testbed.
wineserver=$(dirname "$wine")/wineserver
export WINEPREFIX=$prefix WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=${WINEDEBUG:--all}
work=$(mktemp -d)
sim_pid="" testbed=""

stop_wine() {
  # Ends the wineserver of this prefix and every Wine process with it.
  UMOCKDEV_DIR=$testbed timeout 20 "$wineserver" -k 2>/dev/null
  timeout 20 "$wineserver" -w 2>/dev/null
}

stop_sim() {
  [ -n "$sim_pid" ] || return 0
  kill "$sim_pid" 2>/dev/null
  wait "$sim_pid" 2>/dev/null
  sim_pid=""
}

cleanup() {
  stop_wine
  stop_sim
  rm -rf "$work"
}
trap cleanup EXIT

prepare_hid_prefix() {
  # A prefix of its own, made once: Wine 8.0 starts its udev (hidraw) bus
  # only when the SDL bus is off, and the HID devices it finds are those of
  # the testbed its wineserver was started in, so no other test may share it.
  if ! grep -qs '^"Enable SDL"=dword:00000000' "$prefix/system.reg"; then
    stop_wine
    timeout 300 "$wine" wineboot -i >/dev/null 2>&1 || fail "cannot make the prefix $prefix"
    timeout 60 "$wine" reg add 'HKLM\System\CurrentControlSet\Services\winebus' /v 'Enable SDL' /t REG_DWORD /d 0 /f \
      >/dev/null 2>&1 || fail "cannot switch the SDL bus off in $prefix"
  fi
  # The wineserver must start inside the testbed's environment (and writes
  # the registry out when it ends).
  stop_wine
}

# start_sim_on_usb SIM [SIMULATOR OPTIONS...]: a quick corded scanner that
# dumps its areas into $work, its trace in $work/sim-trace.txt.
start_sim_on_usb() {
  local sim=$1
  shift
  coproc SIM { exec "$sim" --usb --usb-keep-ptys --cbl 4 --timing newap2-delay=20 --timing erase=50 \
    --timing line-speed=0 --timing restart=200 --dump-dir "$work" "$@" 2>"$work/sim-trace.txt"; }
  sim_pid=$SIM_PID
  read -r -t 20 node <&"${SIM[0]}" && read -r -t 5 testbed <&"${SIM[0]}" || fail "no USB device from $sim"
  echo "simulated scanner on $node, testbed $testbed"
}

# Runs a Windows program in the testbed, from $work. Wine's processes
# inherit the testbed from here: its preload library and directory.
in_testbed() {
  (cd "$work" && UMOCKDEV_DIR=$testbed LD_PRELOAD=libumockdev-preload.so.0 "$@")
}
