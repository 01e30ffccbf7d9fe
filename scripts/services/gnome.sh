# A headless GNOME Wayland desktop for the GNOME backend's integration tests: a private D-Bus session
# bus, PipeWire and WirePlumber on it, and Mutter headless with one virtual monitor. Everything runs
# under a private runtime folder so nothing touches a desktop session on the machine. Sourced by
# scripts/test. Exports ORVANE_TEST_GNOME_BUS (the bus address), ORVANE_TEST_GNOME_RUNTIME (the
# runtime folder holding the Wayland and PipeWire sockets) and ORVANE_TEST_WAYLAND_DISPLAY.
# ORVANE_GNOME_MONITORS (default "1280x800") lists the compositor's monitors, one WxH each.

_orvane_gnome_pids=()

start_gnome() {
  local dir="$ORVANE_TEST_TMP/gnome"
  mkdir -p "$dir/run" "$dir/home"
  chmod 700 "$dir/run"
  local address="unix:path=$dir/bus"
  if ! dbus-daemon --session --fork --nopidfile --address="$address" --print-pid=3 3>"$dir/dbus.pid" \
      >"$dir/dbus.log" 2>&1; then
    echo "gnome: the session bus did not start (see $dir/dbus.log)" >&2
    return 1
  fi
  _orvane_gnome_pids+=("$(head -n1 "$dir/dbus.pid")")
  local envs=(env -u DISPLAY -u WAYLAND_DISPLAY -u PULSE_SERVER
              DBUS_SESSION_BUS_ADDRESS="$address" XDG_RUNTIME_DIR="$dir/run" HOME="$dir/home")
  "${envs[@]}" pipewire >"$dir/pipewire.log" 2>&1 &
  _orvane_gnome_pids+=("$!")
  local i
  for (( i = 0; i < 50; i++ )); do [ -S "$dir/run/pipewire-0" ] && break; sleep 0.1; done
  "${envs[@]}" wireplumber >"$dir/wireplumber.log" 2>&1 &
  _orvane_gnome_pids+=("$!")
  local monitors=() size
  for size in ${ORVANE_GNOME_MONITORS:-1280x800}; do monitors+=(--virtual-monitor "$size"); done
  "${envs[@]}" mutter --headless --wayland --no-x11 "${monitors[@]}" >"$dir/mutter.log" 2>&1 &
  _orvane_gnome_pids+=("$!")
  for (( i = 0; i < 150; i++ )); do
    if [ -S "$dir/run/wayland-0" ] &&
       DBUS_SESSION_BUS_ADDRESS="$address" timeout 5 gdbus call --session --dest org.gnome.Mutter.ScreenCast \
         --object-path /org/gnome/Mutter/ScreenCast --method org.freedesktop.DBus.Peer.Ping >/dev/null 2>&1; then
      export ORVANE_TEST_GNOME_BUS="$address"
      export ORVANE_TEST_GNOME_RUNTIME="$dir/run"
      export ORVANE_TEST_WAYLAND_DISPLAY="wayland-0"
      return 0
    fi
    sleep 0.1
  done
  echo "gnome: the compositor did not come up (see $dir/mutter.log)" >&2
  stop_gnome
  return 1
}

stop_gnome() {
  local i pid
  for (( i = ${#_orvane_gnome_pids[@]} - 1; i >= 0; i-- )); do
    pid=${_orvane_gnome_pids[$i]}
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  _orvane_gnome_pids=()
  unset ORVANE_TEST_GNOME_BUS ORVANE_TEST_GNOME_RUNTIME ORVANE_TEST_WAYLAND_DISPLAY
}
