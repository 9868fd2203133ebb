#!/usr/bin/env bash
# Makes the project's wine prefix (build/wine) when missing and starts a wineserver that stays
# up between runs until "stop", so that each program run under wine costs a fraction of a
# second.
# Usage: scripts/wine-start.sh [stop]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX=${WINEPREFIX:-$root/build/wine}
export WINEDEBUG=-all
if [ "${1:-}" = stop ]; then
    wineserver -k 2>/dev/null || true
    exit 0
fi
mkdir -p "$(dirname "$WINEPREFIX")"
# Nothing started here may hold the caller's output open: a pipe read to its end would wait.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "making the wine prefix $WINEPREFIX"
    wineboot -i </dev/null >/dev/null 2>&1 || true
fi
# A server that wine started on demand ends soon after its last program, and the next program
# then waits seconds for a new one: it gives way to one that stays until "stop".
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true
wineserver -p </dev/null >/dev/null 2>&1
# The first program run starts wine's own services, which live as long as the server: started
# here, they hold no test's output open.
wine cmd /c exit </dev/null >/dev/null 2>&1 || true
