#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test (CTest) inside a
# private desktop session: its own HOME and XDG folders, a D-Bus session bus,
# an unlocked gnome-keyring (Secret Service), Xvfb and openbox.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/setup.sh"
bash "$here/scripts/build.sh"

sandbox="$(mktemp -d /tmp/tarnel-tests-XXXXXX)"
trap 'rm -rf "$sandbox"' EXIT
export HOME="$sandbox/home" XDG_RUNTIME_DIR="$sandbox/run"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache" XDG_CONFIG_HOME="$HOME/.config"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
export NO_AT_BRIDGE=1
cd "$here/build"
dbus-run-session -- bash "$here/tests/session.sh" ctest --output-on-failure -j "$(nproc)" "$@"
