# Xorg with the dummy driver, for tests that need several outputs (DUMMY0..15: on/off, custom modes,
# arrangements). Sourced by scripts/test. Uses scripts/services/xorg-dummy.conf; no devices, no VT switch.
# Exports ORVANE_TEST_DUMMY_DISPLAY (":N"). Tests that need it skip with a message when it is missing.

start_xorgdummy() {
  local dir="$ORVANE_TEST_TMP/xorgdummy"
  local here
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  mkdir -p "$dir"
  : >"$dir/display"
  local server=/usr/lib/xorg/Xorg
  [ -x "$server" ] || server=$(command -v Xorg || true)
  if [ -z "$server" ] || [ ! -e /usr/lib/xorg/modules/drivers/dummy_drv.so ]; then
    echo "xorgdummy: Xorg or its dummy driver is not installed" >&2
    return 1
  fi
  "$server" -config "$here/xorg-dummy.conf" -noreset -nolisten tcp -logfile "$dir/xorg.log" \
    -displayfd 3 -novtswitch -sharevts 3>"$dir/display" >"$dir/out" 2>&1 &
  _orvane_xorgdummy_pid=$!
  local i
  for (( i = 0; i < 150; i++ )); do
    [ -s "$dir/display" ] && break
    kill -0 "$_orvane_xorgdummy_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ ! -s "$dir/display" ]; then
    echo "xorgdummy: did not start (see $dir/out and $dir/xorg.log)" >&2
    stop_xorgdummy
    return 1
  fi
  export ORVANE_TEST_DUMMY_DISPLAY=":$(head -n1 "$dir/display")"
}

stop_xorgdummy() {
  if [ -n "${_orvane_xorgdummy_pid:-}" ]; then
    kill "$_orvane_xorgdummy_pid" 2>/dev/null || true
    wait "$_orvane_xorgdummy_pid" 2>/dev/null || true
    _orvane_xorgdummy_pid=
  fi
  unset ORVANE_TEST_DUMMY_DISPLAY
}
