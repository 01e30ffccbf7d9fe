# Xvfb with RandR for the single-display integration tests. Sourced by scripts/test.
# Started large (7680x4320) because Xvfb cannot grow its framebuffer past its start size and a virtual
# display needs room; then switched to a 1920x1080 mode so there is room to grow into.
# Exports ORVANE_TEST_DISPLAY (":N").

start_xvfb() {
  local dir="$ORVANE_TEST_TMP/xvfb"
  mkdir -p "$dir"
  : >"$dir/display"
  Xvfb -screen 0 7680x4320x24 +extension RANDR -noreset -nolisten tcp -displayfd 3 \
    3>"$dir/display" >"$dir/log" 2>&1 &
  _orvane_xvfb_pid=$!
  local i
  for (( i = 0; i < 100; i++ )); do
    [ -s "$dir/display" ] && break
    kill -0 "$_orvane_xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ ! -s "$dir/display" ]; then
    echo "xvfb: did not start (see $dir/log)" >&2
    stop_xvfb
    return 1
  fi
  local display=":$(head -n1 "$dir/display")"
  # The mode Xvfb offers at start is its full size only; add and select 1920x1080 (CVT timings).
  if ! { timeout 10 env DISPLAY="$display" xrandr --newmode 1920x1080 148.50 1920 2008 2052 2200 1080 1084 1089 1125 +hsync +vsync &&
         timeout 10 env DISPLAY="$display" xrandr --addmode screen 1920x1080 &&
         timeout 10 env DISPLAY="$display" xrandr --output screen --mode 1920x1080; } >>"$dir/log" 2>&1; then
    echo "xvfb: could not select 1920x1080 (see $dir/log)" >&2
    stop_xvfb
    return 1
  fi
  export ORVANE_TEST_DISPLAY="$display"
}

stop_xvfb() {
  if [ -n "${_orvane_xvfb_pid:-}" ]; then
    kill "$_orvane_xvfb_pid" 2>/dev/null || true
    wait "$_orvane_xvfb_pid" 2>/dev/null || true
    _orvane_xvfb_pid=
  fi
  unset ORVANE_TEST_DISPLAY
}
