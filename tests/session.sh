#!/usr/bin/env bash
# Runs a command inside a desktop session for tests: unlocks gnome-keyring on
# the current D-Bus session bus, starts Xvfb on a free display with openbox,
# runs the command, then stops them. Call it under dbus-run-session.
set -uo pipefail
printf 'tarnel-test-keyring' | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null 2>&1 || true
export GNOME_KEYRING_CONTROL="${XDG_RUNTIME_DIR:-/tmp}/keyring"

display=""
for n in $(seq 90 140); do
  if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then display=":$n"; break; fi
done
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
export DISPLAY="$display"
for _ in $(seq 1 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.05; done
openbox >/dev/null 2>&1 &
wm_pid=$!
sleep 0.3
"$@"
rc=$?
kill "$wm_pid" "$xvfb_pid" 2>/dev/null || true
wait 2>/dev/null || true
exit $rc
