#!/usr/bin/env bash
# Runs a Windows program under wine, in the project's own wine prefix, quietly.
# Usage: scripts/wine-run.sh PROGRAM.exe [ARG...]
# scripts/wine-start.sh makes the prefix and keeps a wineserver running, so that each run
# costs a fraction of a second instead of seconds.
root=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX=${WINEPREFIX:-$root/build/wine}
export WINEDEBUG=-all
exec wine "$@"
