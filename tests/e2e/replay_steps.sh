# What the replay scripts share, sourced by each after it has set dir and
# files and defined start_sim (the simulator's start, with its options) and
# run_flash (a flash of FILE against it, setting FLASHRC).

fail() {
  echo "FAIL: $*"
  cat "$dir/jitter" 2>/dev/null
  echo "--- sim (exit ${SIMRC:-running})"; tail -25 "$dir/sim.err"
  echo "--- flasher (exit ${FLASHRC:-none})"; tail -8 "$dir/flash.out"
  exit 1
}

# Stops the simulator (when it still runs); SIMRC is its exit code.
stop_sim() {
  kill "$simpid" 2>/dev/null
  wait "$simpid"; SIMRC=$?
  simpid=
}

# Records a flash of the small scanner file into RECORDING against a
# simulator started with OPTIONS, whose timing varies as a real device's
# does: no two runs alike, nor like the replaying host's.
record_flash() { # recording, options...
  local recording=$1; shift
  start_sim --jitter 50 "$@"
  run_flash "$files/small-scanner.mocf" --record "$recording"
  stop_sim
  # The seed that repeats the recorded device, for a failure below.
  grep -m1 "timing varies" "$dir/sim.err" > "$dir/jitter"
  [ "$FLASHRC" = 0 ] || fail "the recorded flash gave $FLASHRC"
}

# The same file flashed against the replay of RECORDING (more simulator
# OPTIONS after it) gives the recorded result, and every write is played.
expect_replayed() { # recording, options...
  start_sim --replay "$@"
  run_flash "$files/small-scanner.mocf"
  stop_sim
  [ "$FLASHRC" = 0 ] || fail "the replayed flash gave $FLASHRC"
  [ "$SIMRC" = 0 ] || fail "the replay ended with $SIMRC"
  grep -q "every write of the recording was played" "$dir/sim.err" || fail "the replay did not play every write"
  tail -1 "$dir/sim.err"
}

# Another application image is refused at its first differing block.
expect_refused() { # recording, options...
  start_sim --replay "$@"
  run_flash "$files/small-scanner-other-app.mocf"
  stop_sim
  [ "$FLASHRC" != 0 ] || fail "another file flashed against the recording"
  [ "$SIMRC" = 1 ] || fail "the replay of another file ended with $SIMRC"
  grep -q "step: block 1 of the application image" "$dir/sim.err" || fail "the divergence is not named"
}
