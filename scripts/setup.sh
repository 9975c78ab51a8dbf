#!/usr/bin/env bash
# Installs every Debian and npm package that building and testing Tarnel needs.
# Idempotent: a second run installs nothing new. Run as root or through sudo.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

SUDO=""
if [ "$(id -u)" != "0" ]; then SUDO="sudo"; fi

mapfile -t pkgs < <(grep -hvE '^\s*(#|$)' "$here"/scripts/packages/*.txt | tr -s ' \t' '\n' | grep -v '^$' | sort -u)
missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${#missing[@]} Debian packages: ${missing[*]}"
  $SUDO apt-get update -q
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Node.js and npm for the page build and the test tools (machines of this
# kind come with Node 20; a bare Debian machine gets Debian's).
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  $SUDO apt-get update -q
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends nodejs npm
fi

# The page's packages (pinned by ui/package-lock.json).
if [ -f "$here/ui/package.json" ]; then
  if [ ! -d "$here/ui/node_modules" ] || [ "$here/ui/package-lock.json" -nt "$here/ui/node_modules/.package-lock.json" ]; then
    (cd "$here/ui" && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
# Test tools that run outside the page (model-server doubles, WebDriver client).
if [ -f "$here/tests/tools/package.json" ]; then
  if [ ! -d "$here/tests/tools/node_modules" ] || [ "$here/tests/tools/package-lock.json" -nt "$here/tests/tools/node_modules/.package-lock.json" ]; then
    (cd "$here/tests/tools" && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
