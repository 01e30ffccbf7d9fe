# Discovery test service: a private network namespace with only `lo` up, a private system D-Bus and an
# avahi-daemon inside it. Nothing is announced on the machine's real interfaces, and the machine's own
# bus and daemon (if any) are not touched. Needs root (network namespaces, mounts).
# Exports ORVANE_TEST_NETNS (the namespace the discovery test enters) and ORVANE_TEST_DBUS_SYSTEM (the
# private bus address the test uses as its system bus).

start_avahi() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "avahi: needs root for a private network namespace" >&2
    return 1
  fi
  local dir="$ORVANE_TEST_TMP/avahi"
  mkdir -p "$dir"
  AVAHI_TEST_DIR=$dir
  AVAHI_TEST_NETNS="orvane-avahi-$$"
  ip netns add "$AVAHI_TEST_NETNS" || return 1
  ip -n "$AVAHI_TEST_NETNS" link set lo up || { stop_avahi; return 1; }

  cat > "$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/system_bus_socket</listen>
  <pidfile>$dir/dbus.pid</pidfile>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
  cat > "$dir/avahi-daemon.conf" <<CONF
[server]
host-name=orvane-test-$$
use-ipv4=yes
use-ipv6=yes
allow-interfaces=lo
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
[reflector]
[rlimits]
CONF
  rm -f "$dir/dbus.pid"
  ip netns exec "$AVAHI_TEST_NETNS" dbus-daemon --config-file="$dir/bus.conf" --fork || { stop_avahi; return 1; }
  local address="unix:path=$dir/system_bus_socket"
  # ip netns exec gives the daemon its own mount namespace: a fresh /run there keeps its pid file and
  # socket apart from a daemon the machine may run.
  ip netns exec "$AVAHI_TEST_NETNS" env DBUS_SYSTEM_BUS_ADDRESS="$address" sh -c \
    'mount -t tmpfs tmpfs /run && exec avahi-daemon --no-chroot --no-drop-root --no-rlimits -f "$1"' \
    avahi "$dir/avahi-daemon.conf" >"$dir/avahi.log" 2>&1 &
  AVAHI_TEST_PID=$!

  local i
  for i in $(seq 1 50); do
    if DBUS_SYSTEM_BUS_ADDRESS="$address" dbus-send --system --print-reply --dest=org.freedesktop.DBus / \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Avahi 2>/dev/null | grep -q "boolean true"; then
      export ORVANE_TEST_NETNS="$AVAHI_TEST_NETNS"
      export ORVANE_TEST_DBUS_SYSTEM="$address"
      return 0
    fi
    sleep 0.1
  done
  echo "avahi: daemon did not appear on the private bus; log:" >&2
  cat "$dir/avahi.log" >&2
  stop_avahi
  return 1
}

stop_avahi() {
  if [ -n "${AVAHI_TEST_PID:-}" ]; then
    kill "$AVAHI_TEST_PID" 2>/dev/null || true
    wait "$AVAHI_TEST_PID" 2>/dev/null || true
    AVAHI_TEST_PID=
  fi
  if [ -n "${AVAHI_TEST_DIR:-}" ] && [ -f "$AVAHI_TEST_DIR/dbus.pid" ]; then
    kill "$(cat "$AVAHI_TEST_DIR/dbus.pid")" 2>/dev/null || true
    rm -f "$AVAHI_TEST_DIR/dbus.pid"
  fi
  if [ -n "${AVAHI_TEST_NETNS:-}" ]; then
    ip netns del "$AVAHI_TEST_NETNS" 2>/dev/null || true
    AVAHI_TEST_NETNS=
  fi
  unset ORVANE_TEST_NETNS ORVANE_TEST_DBUS_SYSTEM
}
