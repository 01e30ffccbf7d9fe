# PulseAudio with a null sink for the audio integration tests. Sourced by scripts/test.
# A private runtime and home folder under $ORVANE_TEST_TMP keep it apart from any desktop sound server
# and from other runs; as root the daemon also needs --system=false and a writable HOME for its cookie.
# Exports ORVANE_TEST_PULSE_SERVER ("unix:/…/native") and ORVANE_TEST_PULSE_SINK.

start_pulse() {
  local dir="$ORVANE_TEST_TMP/pulse"
  mkdir -p "$dir/run" "$dir/home"
  chmod 700 "$dir/run"
  local sink="orvane_test_$$"
  if ! XDG_RUNTIME_DIR="$dir/run" PULSE_RUNTIME_PATH="$dir/run/pulse" HOME="$dir/home" \
      timeout 20 pulseaudio -D --exit-idle-time=-1 --system=false -n --disallow-exit \
        --log-target="file:$dir/log" \
        -L module-native-protocol-unix \
        -L "module-null-sink sink_name=$sink rate=48000 channels=2" >>"$dir/start.log" 2>&1; then
    echo "pulse: did not start (see $dir/log)" >&2
    return 1
  fi
  local server="unix:$dir/run/pulse/native"
  local i
  for (( i = 0; i < 50; i++ )); do
    if PULSE_SERVER="$server" HOME="$dir/home" timeout 5 pactl info >/dev/null 2>&1; then
      PULSE_SERVER="$server" HOME="$dir/home" timeout 5 pactl set-default-sink "$sink" >/dev/null 2>&1 || true
      export ORVANE_TEST_PULSE_SERVER="$server"
      export ORVANE_TEST_PULSE_SINK="$sink"
      _orvane_pulse_dir="$dir"
      return 0
    fi
    sleep 0.1
  done
  echo "pulse: not answering (see $dir/log)" >&2
  stop_pulse
  return 1
}

stop_pulse() {
  local dir="${_orvane_pulse_dir:-$ORVANE_TEST_TMP/pulse}" i
  if [ -s "$dir/run/pulse/pid" ]; then
    local pid
    pid=$(head -n1 "$dir/run/pulse/pid")
    kill "$pid" 2>/dev/null || true
    for (( i = 0; i < 50; i++ )); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  unset ORVANE_TEST_PULSE_SERVER ORVANE_TEST_PULSE_SINK
  _orvane_pulse_dir=
}
