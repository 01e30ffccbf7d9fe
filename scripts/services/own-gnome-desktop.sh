#!/bin/bash
# A private headless GNOME desktop for one test, apart from the shared one scripts/test starts:
#   own-gnome-desktop.sh FOLDER WxH [WxH ...]
# starts it under FOLDER with one compositor monitor per size, prints "bus=…", "runtime=…",
# "wayland=…" and "ready" once it answers, and stops it when its standard input ends (also when the
# test that started it dies).
set -u
[ $# -ge 2 ] || { echo "usage: $0 FOLDER WxH [WxH ...]" >&2; exit 2; }
ORVANE_TEST_TMP=$1
shift
ORVANE_GNOME_MONITORS="$*"
# shellcheck source=gnome.sh
source "$(dirname "$0")/gnome.sh"
start_gnome || exit 1
echo "bus=$ORVANE_TEST_GNOME_BUS"
echo "runtime=$ORVANE_TEST_GNOME_RUNTIME"
echo "wayland=$ORVANE_TEST_WAYLAND_DISPLAY"
echo ready
cat >/dev/null
stop_gnome
