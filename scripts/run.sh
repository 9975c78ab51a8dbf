#!/usr/bin/env bash
# Sets up the machine, builds Tarnel and starts it. The window starts hidden:
# open it from the tray icon or with Ctrl+Shift+Space.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/setup.sh"
bash "$here/scripts/build.sh"
exec "$here/build/src/host/tarnel"
